/*
 * Builds prefix, text and newline in one string, then hands it to standard error.
 */
#include "util/log.h"

#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ctime>
#include <string>

namespace util {

void logLine(std::string_view text) {
    std::time_t now = std::time(nullptr);
    std::tm local{};
    localtime_r(&now, &local);
    char prefix[32];
    int n = std::snprintf(prefix, sizeof prefix, "%04d/%02d/%02d %02d:%02d:%02d ", local.tm_year + 1900,
                          local.tm_mon + 1, local.tm_mday, local.tm_hour, local.tm_min, local.tm_sec);
    std::string line;
    line.reserve(static_cast<std::size_t>(n) + text.size() + 1);
    line.append(prefix, static_cast<std::size_t>(n)).append(text);
    // The prefix ends in a space, so line is not empty here even for empty text; text already
    // ending in a newline gets no second one.
    if (line.back() != '\n') line.push_back('\n');
    // One write(2) per line keeps lines whole when threads log together.
    const char* p = line.data();
    std::size_t left = line.size();
    // A short write continues where it stopped; an error other than EINTR drops the rest silently.
    while (left > 0) {
        ssize_t w = ::write(STDERR_FILENO, p, left);
        if (w < 0) {
            if (errno == EINTR) continue;
            return;
        }
        p += w;
        left -= static_cast<std::size_t>(w);
    }
}

}  // namespace util
