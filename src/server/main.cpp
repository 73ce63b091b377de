#include <unistd.h>

#include "server/app.h"

int main() {
    server::run(server::AppConfig{}, 8080);
    // Serving only ends in failure; nothing is flushed or closed on the way out.
    _exit(1);
}
