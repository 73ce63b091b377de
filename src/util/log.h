#pragma once
// The service log: whole lines on standard error, each prefixed with the
// local date and time as "YYYY/MM/DD HH:MM:SS ".
#include <string_view>

namespace util {

// Writes one line; safe to call from several threads at once.
void logLine(std::string_view text);

}  // namespace util
