// Placeholder bodies: the renderer is being written; until then cell text
// passes through unchanged.
#include "xlsx/number_format.h"

#include <charconv>
#include <cstdio>

namespace xlsx {

std::string numberText(double value) {
    char buf[64];
    auto res = std::to_chars(buf, buf + sizeof buf, value);
    return std::string(buf, res.ptr);
}

std::optional<double> parseDecimal(std::string_view text) {
    double v = 0;
    auto res = std::from_chars(text.data(), text.data() + text.size(), v);
    if (res.ec != std::errc{} || res.ptr != text.data() + text.size() || text.empty()) return std::nullopt;
    return v;
}

std::optional<std::string_view> builtinNumberFormat(int) { return std::nullopt; }

std::string renderNumberFormat(std::string_view cellText, std::string_view, bool) { return std::string(cellText); }

}  // namespace xlsx
