#include <unistd.h>

#include "server/app.h"

int main() {
    // The exit status of a failure (1) or of an orderly stop (0). Nothing is
    // flushed or destroyed on the way out: threads may still be running.
    _exit(server::run(server::AppConfig{}, 8080));
}
