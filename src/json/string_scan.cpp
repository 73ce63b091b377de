/*
 * Finds the end of a JSON string and decodes its escapes, as two separate steps. scanStringRest
 * checks each escape on its way to the closing quote; unescapeTo checks nothing, so it must be
 * given only contents that the scan has accepted. Both take 16 bytes at a time where SSE2 is
 * present and finish byte by byte, with the same result.
 */
#include "json/string_scan.h"

#include <cstdint>

#include "util/ascii.h"
#include "util/utf8.h"

namespace json {

namespace {

// The code unit of the four hex digits at p, or -1.
long hex4(const char* p) {
    long v = 0;
    for (int i = 0; i < 4; ++i) {
        const int d = util::hexDigitValue(p[i]);
        if (d < 0) return -1;
        v = v * 16 + d;
    }
    return v;
}

// The length of the escape at p (a backslash) when it is one of those
// taken; 0 otherwise.
std::size_t escapeLength(const char* p, const char* end) {
    if (end - p < 2) return 0;
    switch (p[1]) {
        case '"': case '\\': case '/': case 'b': case 'f': case 'n': case 'r': case 't':
            return 2;
        case 'u': {
            if (end - p < 6) return 0;
            const long unit = hex4(p + 2);
            return unit < 0 || (unit >= 0xD800 && unit <= 0xDFFF) ? 0 : 6;
        }
        default:
            return 0;
    }
}

}  // namespace

// Returns the closing quote, or nullptr at a control byte, at an escape not taken or when the text
// ends first. escaped is only ever set to true, so the caller must initialise it.
const char* scanStringRest(const char* p, const char* end, bool& escaped) {
    for (;;) {
        // The next quote, backslash or control byte.
#if defined(__SSE2__)
        const __m128i quote = _mm_set1_epi8('"');
        const __m128i backslash = _mm_set1_epi8('\\');
        const __m128i lastControl = _mm_set1_epi8(0x1F);
        unsigned stops = 0;
        for (; end - p >= 16; p += 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            // The unsigned maximum with 0x1F equals 0x1F just for bytes up to 0x1F, so bytes from
            // 0x80 on do not count as control bytes.
            const __m128i hit = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, quote), _mm_cmpeq_epi8(v, backslash)),
                                             _mm_cmpeq_epi8(_mm_max_epu8(v, lastControl), lastControl));
            stops = static_cast<unsigned>(_mm_movemask_epi8(hit));
            if (stops != 0) break;
        }
        // Bit i of the mask stands for p[i], so a mask of binary 1000 advances p by 3. The builtin
        // is undefined for zero, hence the test.
        if (stops != 0) p += __builtin_ctz(stops);
#endif
        while (p < end && *p != '"' && *p != '\\' && static_cast<unsigned char>(*p) >= 0x20) ++p;
        if (p == end || static_cast<unsigned char>(*p) < 0x20) return nullptr;
        if (*p == '"') return p;
        const std::size_t n = escapeLength(p, end);
        if (n == 0) return nullptr;
        escaped = true;
        p += n;
    }
}

char* unescapeTo(char* out, std::string_view contents) {
    const char* p = contents.data();
    const char* const end = p + contents.size();
    while (p < end) {
        // The bytes up to the next backslash, a block at a time.
#if defined(__SSE2__)
        const __m128i backslash = _mm_set1_epi8('\\');
        while (end - p >= 16) {
            const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
            // Stored before the block is searched; whatever follows a backslash is overwritten
            // later or lies past the returned end.
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
            const auto hits = static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, backslash)));
            if (hits != 0) {
                const int at = __builtin_ctz(hits);
                p += at;
                out += at;
                break;
            }
            p += 16;
            out += 16;
        }
#endif
        while (p < end && *p != '\\') *out++ = *p++;
        if (p == end) break;
        // Reads on without a bounds test, relying on the scan having seen the whole escape.
        const char c = p[1];
        p += 2;
        switch (c) {
            case 'b': *out++ = '\b'; break;
            case 'f': *out++ = '\f'; break;
            case 'n': *out++ = '\n'; break;
            case 'r': *out++ = '\r'; break;
            case 't': *out++ = '\t'; break;
            case 'u': {
                // Outside the surrogates: one, two or three bytes of UTF-8.
                out = util::putUTF8(out, static_cast<std::uint32_t>(hex4(p)));
                p += 4;
                break;
            }
            default: *out++ = c; break;  // '"', '\\' and '/' stand for themselves
        }
    }
    return out;
}

// Makes room for the longest possible result, decodes in place and trims. contents must not point
// into out, as resize may move its storage.
void appendUnescaped(std::string& out, std::string_view contents) {
    const std::size_t at = out.size();
    out.resize(at + contents.size() + 16);
    char* end = unescapeTo(out.data() + at, contents);
    out.resize(static_cast<std::size_t>(end - out.data()));
}

}  // namespace json
