#pragma once
// ASCII letter case and hexadecimal digits, independent of the locale:
// protocol names, header fields and escapes are ASCII whatever the data.
#include <algorithm>
#include <cstring>
#include <string>
#include <string_view>

namespace util {

// The lower-case letter for A-Z; every other byte as it is.
constexpr char toLowerASCII(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

// The text with A-Z lowered.
inline std::string toLowerASCII(std::string_view text) {
    std::string out(text);
    for (char& c : out) c = toLowerASCII(c);
    return out;
}

// The first position at or after `from` that holds a or b; npos when none
// does. Looks in windows that double from 32 bytes, each with two memchr
// scans (the second only up to the first one's find): a call costs in
// proportion to how far it looks, so a loop that calls it from each find
// on stays linear even when one of the two bytes never occurs (one scan
// of the whole rest per call made such loops quadratic). find_first_of
// would call memchr once for every byte of the text.
inline std::size_t findEither(std::string_view text, char a, char b, std::size_t from = 0) {
    std::size_t window = 32;
    for (std::size_t at = from; at < text.size(); at += window, window *= 2) {
        const char* start = text.data() + at;
        const std::size_t n = std::min(window, text.size() - at);
        const auto* atA = static_cast<const char*>(std::memchr(start, a, n));
        const std::size_t limit = atA != nullptr ? static_cast<std::size_t>(atA - start) : n;
        const auto* atB = limit > 0 ? static_cast<const char*>(std::memchr(start, b, limit)) : nullptr;
        if (atB != nullptr) return at + static_cast<std::size_t>(atB - start);
        if (atA != nullptr) return at + limit;
    }
    return std::string_view::npos;
}

// Whether a and b are the same but for the letter case of A-Z.
constexpr bool equalsIgnoreCase(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (a[i] != b[i] && toLowerASCII(a[i]) != toLowerASCII(b[i])) return false;
    }
    return true;
}

// Whether text begins with prefix but for the letter case of A-Z.
constexpr bool startsWithIgnoreCase(std::string_view text, std::string_view prefix) {
    return text.size() >= prefix.size() && equalsIgnoreCase(text.substr(0, prefix.size()), prefix);
}

// The value of one hexadecimal digit (either case), or -1.
constexpr int hexDigitValue(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace util
