/*
 * Checks and repairs UTF-8 by jumping over ASCII runs and handing each remaining position to
 * utf8SequenceLength, whose 0 marks a byte that belongs to no valid sequence.
 */
#include "util/utf8.h"

#include <cstdint>
#include <cstring>

namespace util {

namespace {

// Index of the first byte >= 0x80 at or after i, or s.size().
std::size_t skipASCII(std::string_view s, std::size_t i) {
    const char* p = s.data();
    const std::size_t n = s.size();
    while (i + 8 <= n) {
        std::uint64_t w;
        std::memcpy(&w, p + i, 8);
        // The mask tests the top bit of all eight bytes at once; on a hit the byte loop below
        // finds the exact place.
        if (w & 0x8080808080808080ULL) break;
        i += 8;
    }
    while (i < n && static_cast<unsigned char>(p[i]) < 0x80) ++i;
    return i;
}

}  // namespace

bool isValidUTF8(std::string_view s) {
    std::size_t i = 0;
    for (;;) {
        i = skipASCII(s, i);
        if (i == s.size()) return true;
        const std::size_t len = utf8SequenceLength(s, i);
        if (len == 0) return false;
        i += len;
    }
}

std::string toValidUTF8(std::string_view s) {
    std::size_t i = skipASCII(s, 0);
    if (i == s.size()) return std::string(s);
    std::string out;
    out.reserve(s.size() + 16);
    std::size_t runStart = 0;
    while (i < s.size()) {
        i = skipASCII(s, i);
        if (i == s.size()) break;
        const std::size_t len = utf8SequenceLength(s, i);
        if (len != 0) {
            i += len;
            continue;
        }
        // Valid stretches are copied whole only when a bad byte ends them: "a", 0xFF, "b" gives
        // "a", U+FFFD, "b".
        out.append(s.data() + runStart, i - runStart);
        out.append("\xEF\xBF\xBD");
        ++i;
        runStart = i;
    }
    out.append(s.data() + runStart, s.size() - runStart);
    return out;
}

}  // namespace util
