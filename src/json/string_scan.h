#pragma once
// JSON string contents read in place, for readers that copy texts out of a
// document they trust without running the parser: finding where a string
// ends, and its value when it holds escapes.
//
// Only the escapes a writer of this service produces and their plain
// relatives are taken: the one-letter escapes and \uXXXX outside the
// surrogate range. A string holding anything else (a surrogate escape, a
// control byte) is refused, and the reader must parse it instead.
// Thread-safety: pure functions.
#include <string>
#include <string_view>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

namespace json {

// The closing quote of the string whose contents begin at p, when every
// escape before it is one of those taken and no control byte comes first;
// null otherwise, or when end comes first. `escaped` tells whether the
// contents hold an escape. Reads nothing at or past end.
inline const char* scanString(const char* p, const char* end, bool& escaped);

// scanString from the first backslash, control byte or unread tail on.
const char* scanStringRest(const char* p, const char* end, bool& escaped);

// Inline for the common case, a string without escapes: most strings are
// short, and the call would cost as much as the scan.
inline const char* scanString(const char* p, const char* end, bool& escaped) {
    escaped = false;
#if defined(__SSE2__)
    const __m128i quote = _mm_set1_epi8('"');
    const __m128i backslash = _mm_set1_epi8('\\');
    const __m128i lastControl = _mm_set1_epi8(0x1F);
    for (; end - p >= 16; p += 16) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
        const auto quotes = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, quote)));
        const auto others = static_cast<unsigned>(_mm_movemask_epi8(
            _mm_or_si128(_mm_cmpeq_epi8(v, backslash), _mm_cmpeq_epi8(_mm_max_epu8(v, lastControl), lastControl))));
        if ((quotes | others) != 0) {
            const int at = __builtin_ctz(quotes | others);
            return (quotes >> at) & 1 ? p + at : scanStringRest(p + at, end, escaped);
        }
    }
#endif
    return scanStringRest(p, end, escaped);
}

// Writes the value of contents that scanString accepted (between the
// quotes), exactly as the parser reads it, at out and returns its end. A
// value is never longer than its contents; out must have room for the
// contents and 16 bytes more, which may be overwritten.
char* unescapeTo(char* out, std::string_view contents);

// Appends that value to out.
void appendUnescaped(std::string& out, std::string_view contents);

}  // namespace json
