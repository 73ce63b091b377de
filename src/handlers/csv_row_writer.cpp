// Rows of the CSV export written straight into memory, a 16-byte block at
// a time where the machine has SSE2: from decoded records, and from texts
// read in place from data-file elements (unescaped and quoted in one pass).
#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <string>

#if defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "csv/writer.h"
#include "handlers/export_formats.h"
#include "json/string_scan.h"
#include "models/customer_fields.h"
#include "util/ascii.h"
#include "util/utf8.h"
#include "util/time.h"

namespace handlers {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";
constexpr std::size_t kFields = models::kTextFields.size() + 2;
// The longest creation time text: a year of four digits, nine fraction
// digits and a zone offset.
constexpr std::size_t kMaxTimeText = 35;
// Field writers read and write blocks of this size, and may store up to two
// blocks past a field's end, always within a row's worst-case room.
constexpr std::size_t kBlock = 16;

// The four bytes that make a field need quotes.
constexpr auto kSpecial = [] {
    std::array<bool, 256> special{};
    for (unsigned char c : {',', '"', '\r', '\n'}) special[c] = true;
    return special;
}();

#if defined(__SSE2__)
// The bytes of a 16-byte block that make its field need quotes, one bit each.
inline unsigned specialBits(__m128i v) {
    const __m128i m = _mm_or_si128(_mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8(',')), _mm_cmpeq_epi8(v, _mm_set1_epi8('"'))),
                                   _mm_or_si128(_mm_cmpeq_epi8(v, _mm_set1_epi8('\r')), _mm_cmpeq_epi8(v, _mm_set1_epi8('\n'))));
    return static_cast<unsigned>(_mm_movemask_epi8(m));
}

// The last n (< 16) bytes of a field at s as a block, the bytes past them
// zero. They are copied in rather than read as a whole block: the bytes
// past the field may belong to memory another thread is freeing.
inline __m128i tailBlock(const char* s, std::size_t n) {
    alignas(16) char tail[kBlock] = {};
    std::memcpy(tail, s, n);
    return _mm_load_si128(reinterpret_cast<const __m128i*>(tail));
}
#endif

#if defined(__SSE2__)
// The first n (< 16) bytes of a block loaded from a text: the others are
// not the text's and are left out of the special bits.
inline unsigned firstBits(unsigned bits, std::size_t n) { return bits & ((1u << n) - 1); }  // n <= 16

// Whether a text's bytes sit in the string's own inline buffer with at least
// a block's room: a block loaded there stays inside the record.
inline bool inlineBlock(const std::string& text) {
    const auto at = reinterpret_cast<std::uintptr_t>(text.data());
    const auto object = reinterpret_cast<std::uintptr_t>(&text);
    return at >= object && at + kBlock <= object + sizeof text;
}
#endif

// Whether the field needs quotes.
inline bool needsQuotes(std::string_view field) {
#if defined(__SSE2__)
    const char* s = field.data();
    const std::size_t n = field.size();
    std::size_t i = 0;
    for (; i + kBlock <= n; i += kBlock) {
        if (specialBits(_mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i))) != 0) return true;
    }
    return i < n && specialBits(tailBlock(s + i, n - i)) != 0;
#else
    return csv::needsQuotes(field);
#endif
}

#if defined(__SSE2__)
// Writes the n (<= 16) bytes of the block v, whose own bytes follow at
// src, with their quotes doubled; returns the end. Each quote is doubled by
// writing the bytes from it on again one place further: src must hold a
// block past every quote. Stores up to 2 * kBlock bytes past out.
inline char* putQuotedBlock(char* out, __m128i v, const char* src, std::size_t n) {
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
    auto quotes = firstBits(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8('"')))), n);
    std::size_t extra = 0;
    for (; quotes != 0; quotes &= quotes - 1, ++extra) {
        const auto at = static_cast<std::size_t>(__builtin_ctz(quotes));
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + extra + at + 1),
                         _mm_loadu_si128(reinterpret_cast<const __m128i*>(src + at)));
    }
    return out + n + extra;
}
#endif

// Writes the field quoted, its quotes doubled, given that its first `from`
// bytes, free of special bytes, are already at out as they are. May store
// up to 2 * kBlock bytes past its end.
char* putQuoted(char* out, const char* s, std::size_t n, std::size_t from) {
    std::memmove(out + 1, out, from);
    *out = '"';
    out += from + 1;
    std::size_t i = from;
#if defined(__SSE2__)
    // Blocks read in place while a block more lies inside the field, the
    // rest from a copy with room behind it.
    for (; i + 2 * kBlock <= n; i += kBlock) {
        out = putQuotedBlock(out, _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i)), s + i, kBlock);
    }
    alignas(16) char rest[4 * kBlock];
    std::memcpy(rest, s + i, n - i);
    for (std::size_t j = 0; i + j < n; j += kBlock) {
        out = putQuotedBlock(out, _mm_load_si128(reinterpret_cast<const __m128i*>(rest + j)), rest + j,
                             std::min(kBlock, n - i - j));
    }
#else
    for (; i < n; ++i) {
        *out++ = s[i];
        if (s[i] == '"') *out++ = '"';
    }
#endif
    *out++ = '"';
    return out;
}

#if defined(__SSE2__)
// Writes a field shorter than a block, loaded as v, as the file holds it.
// May store up to 2 * kBlock bytes past its end.
inline char* putShortField(char* out, __m128i v, const char* s, std::size_t n) {
    if (firstBits(specialBits(v), n) != 0) return putQuoted(out, s, n, 0);
    _mm_storeu_si128(reinterpret_cast<__m128i*>(out), v);
    return out + n;
}
#endif

// Writes the field as the file holds it: as it is, or quoted when it holds
// a byte that needs quotes. May store up to 2 * kBlock bytes past its end.
// Fields of a block or more are read in whole blocks, the last one
// overlapping the one before.
inline char* putLongField(char* out, const char* s, std::size_t n) {
#if defined(__SSE2__)
    std::size_t i = 0;
    for (; i + kBlock <= n; i += kBlock) {
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + i));
        if (specialBits(v) != 0) return putQuoted(out, s, n, i);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + i), v);
    }
    if (i < n) {
        // The bytes before i in this block were found plain already.
        const __m128i v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(s + n - kBlock));
        if (specialBits(v) != 0) return putQuoted(out, s, n, i);
        _mm_storeu_si128(reinterpret_cast<__m128i*>(out + n - kBlock), v);
    }
#else
    for (std::size_t i = 0; i < n; ++i) {
        if (kSpecial[static_cast<unsigned char>(s[i])]) return putQuoted(out, s, n, i);
        out[i] = s[i];
    }
#endif
    return out + n;
}

// A record's field. Shorter ones are read in one block from the string's
// inline buffer when they live there, as most short texts do.
inline char* putField(char* out, const std::string& field) {
#if defined(__SSE2__)
    const char* s = field.data();
    const std::size_t n = field.size();
    if (n < kBlock) {
        return putShortField(out, inlineBlock(field) ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(s)) : tailBlock(s, n),
                             s, n);
    }
#endif
    return putLongField(out, field.data(), field.size());
}

// A text read in place from an element that ends at limit. Shorter ones
// are read in one block when the element holds a block from their start.
inline char* putFieldInPlace(char* out, std::string_view field, const char* limit) {
#if defined(__SSE2__)
    const char* s = field.data();
    const std::size_t n = field.size();
    if (n < kBlock) {
        const bool whole = static_cast<std::size_t>(limit - s) >= kBlock;
        return putShortField(out, whole ? _mm_loadu_si128(reinterpret_cast<const __m128i*>(s)) : tailBlock(s, n), s, n);
    }
#endif
    (void)limit;
    return putLongField(out, field.data(), field.size());
}

// The code unit of the four hex digits at p, which scanString took.
inline std::uint32_t hex4(const char* p) {
    std::uint32_t unit = 0;
    for (int i = 0; i < 4; ++i) unit = unit * 16 + static_cast<std::uint32_t>(util::hexDigitValue(p[i]));
    return unit;
}

// Writes the value of a text's escaped contents (as scanString took them,
// read in place from an element that ends at limit) as the file holds it,
// unescaping and quoting in one pass: the value is written one place on,
// leaving room for the opening quote, and moved back when it turns out to
// need none. An escaped quote and a doubled quote are both two bytes. May
// store up to 2 * kBlock bytes past its end.
char* putEscapedField(char* out, std::string_view contents, const char* limit) {
    const char* p = contents.data();
    const char* const end = p + contents.size();
    char* o = out + 1;
    bool quote = false;
    while (p < end) {
        // The bytes up to the next escape other than an escaped quote.
        // Contents hold no bare quote, so a backslash followed by a quote
        // inside them starts an escaped quote: it becomes the first of the
        // two quotes in the block itself. (The closing quote after a
        // string's last backslash, the second of an escaped backslash, is
        // past the escape found before it and never taken so.)
#if defined(__SSE2__)
        for (;;) {
            const auto n = static_cast<std::size_t>(std::min<std::ptrdiff_t>(end - p, kBlock));
            __m128i v, next;  // the block, and the block one byte on
            if (limit - p > static_cast<std::ptrdiff_t>(kBlock)) {
                v = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p));
                next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(p + 1));
            } else {
                alignas(16) char tail[2 * kBlock] = {};
                std::memcpy(tail, p, static_cast<std::size_t>(limit - p));
                v = _mm_load_si128(reinterpret_cast<const __m128i*>(tail));
                next = _mm_loadu_si128(reinterpret_cast<const __m128i*>(tail + 1));
            }
            const __m128i backslashes = _mm_cmpeq_epi8(v, _mm_set1_epi8('\\'));
            const __m128i escapedQuotes = _mm_and_si128(backslashes, _mm_cmpeq_epi8(next, _mm_set1_epi8('"')));
            _mm_storeu_si128(reinterpret_cast<__m128i*>(o),
                             _mm_or_si128(_mm_andnot_si128(escapedQuotes, v), _mm_and_si128(escapedQuotes, _mm_set1_epi8('"'))));
            const auto quoted = static_cast<unsigned>(_mm_movemask_epi8(escapedQuotes));
            const unsigned stops = firstBits(static_cast<unsigned>(_mm_movemask_epi8(backslashes)) & ~quoted, n);
            const std::size_t k = stops != 0 ? static_cast<std::size_t>(__builtin_ctz(stops)) : n;
            // Every comma among the n bytes is in the value.
            quote |= (firstBits(static_cast<unsigned>(_mm_movemask_epi8(_mm_cmpeq_epi8(v, _mm_set1_epi8(',')))), n) |
                      firstBits(quoted, k)) != 0;
            p += k;
            o += k;
            if (stops != 0 || p == end) break;
        }
#else
        for (; p < end && *p != '\\'; ++p) {
            quote |= *p == ',';
            *o++ = *p;
        }
#endif
        if (p == end) break;
        char c = p[1];
        p += 2;
        switch (c) {
            case 'b': c = '\b'; break;
            case 'f': c = '\f'; break;
            case 'n': c = '\n'; break;
            case 'r': c = '\r'; break;
            case 't': c = '\t'; break;
            case 'u': {
                // Outside the surrogates: one, two or three bytes of UTF-8.
                const std::uint32_t unit = hex4(p);
                p += 4;
                if (unit >= 0x80) {
                    o = util::putUTF8(o, unit);
                    continue;
                }
                c = static_cast<char>(unit);
                break;
            }
            default: break;  // '"', '\\' and '/' stand for themselves
        }
        quote |= kSpecial[static_cast<unsigned char>(c)];
        *o++ = c;
        if (c == '"') *o++ = '"';
    }
    if (quote) {
        *out = '"';
        *o++ = '"';
        return o;
    }
    std::memmove(out, out + 1, static_cast<std::size_t>(o - out - 1));
    return o - 1;
}

// Bytes the field takes in the file.
inline std::size_t fieldSize(std::string_view field) {
    if (!needsQuotes(field)) return field.size();
    std::size_t n = field.size() + 2;
    for (char c : field) n += c == '"' ? 1 : 0;
    return n;
}

}  // namespace

std::string CsvRowWriter::head() {
    std::string text(kByteOrderMark);
    csv::appendRecord(text, exportColumns());
    return text;
}

std::size_t CsvRowWriter::worstSize(const models::Customer& c) {
    std::size_t n = 2 * c.ID.size() + kMaxTimeText + 2 * kFields + kFields + 2 + 2 * kBlock;
    for (const models::TextField& f : models::kTextFields) n += 2 * (c.*f.member).size();
    return n;
}

std::size_t CsvRowWriter::worstSize(const models::ElementTexts& e) {
    // A value is never longer than its contents, and the contents of all
    // eleven lie apart in the element.
    return 2 * e.element.size() + kMaxTimeText + 2 * kFields + kFields + 2 + 2 * kBlock;
}

char* CsvRowWriter::putInPlace(char* out, const models::InPlaceText& text, const char* limit) {
    if (!text.escaped) return putFieldInPlace(out, text.contents, limit);
    return putEscapedField(out, text.contents, limit);
}

std::size_t CsvRowWriter::sizeInPlace(const models::InPlaceText& text) {
    return fieldSize(text.escaped ? unescape(text) : text.contents);
}

std::string_view CsvRowWriter::unescape(const models::InPlaceText& text) {
    if (unescaped_.size() < text.contents.size() + kBlock) unescaped_.resize(text.contents.size() + kBlock);
    const char* end = json::unescapeTo(unescaped_.data(), text.contents);
    return {unescaped_.data(), static_cast<std::size_t>(end - unescaped_.data())};
}

char* CsvRowWriter::put(char* out, const models::ElementTexts& e) {
    const char* limit = e.element.data() + e.element.size();
    for (const models::InPlaceText& text : e.texts) {
        out = putInPlace(out, text, limit);
        *out++ = ',';
    }
    out = putInPlace(out, e.id, limit);
    *out++ = ',';
#if defined(__SSE2__)
    // In three blocks: the time's text (at most 35 bytes) is followed in
    // the element by the keys of all nine texts, and the row's room holds
    // two blocks past its end.
    if (static_cast<std::size_t>(limit - e.createdAt.data()) >= 3 * kBlock) {
        for (std::size_t at = 0; at < 3 * kBlock; at += kBlock) {
            _mm_storeu_si128(reinterpret_cast<__m128i*>(out + at),
                             _mm_loadu_si128(reinterpret_cast<const __m128i*>(e.createdAt.data() + at)));
        }
    } else {
        std::memcpy(out, e.createdAt.data(), e.createdAt.size());
    }
#else
    std::memcpy(out, e.createdAt.data(), e.createdAt.size());
#endif
    out += e.createdAt.size();
    *out++ = '\r';
    *out++ = '\n';
    return out;
}

std::size_t CsvRowWriter::size(const models::ElementTexts& e) {
    std::size_t n = 0;
    for (const models::InPlaceText& text : e.texts) n += sizeInPlace(text);
    return n + sizeInPlace(e.id) + e.createdAt.size() + (kFields - 1) + 2;
}

char* CsvRowWriter::put(char* out, const models::Customer& c) {
    for (const models::TextField& f : models::kTextFields) {
        out = putField(out, c.*f.member);
        *out++ = ',';
    }
    out = putField(out, c.ID);
    *out++ = ',';
    if (!time_.put(out, c.CreatedAt)) return nullptr;
    *out++ = '\r';
    *out++ = '\n';
    return out;
}

std::optional<std::size_t> CsvRowWriter::size(const models::Customer& c) {
    std::size_t n = 0;
    for (const models::TextField& f : models::kTextFields) n += fieldSize(c.*f.member);
    char time[kMaxTimeText + kBlock];
    char* end = time;
    if (!time_.put(end, c.CreatedAt)) return std::nullopt;
    return n + fieldSize(c.ID) + static_cast<std::size_t>(end - time) + (kFields - 1) + 2;
}

// Creation times as RFC 3339 text, as util::appendRFC3339 writes it. Rows
// in file order are mostly of one day and one zone, often of one minute: the
// day's date is made once (by the common formatter, from the day's first
// second, which has the same date and the same validity) and the minute's
// text reused while times stay in it, the rest written here.
bool CsvRowWriter::TimeText::put(char*& out, const util::Time& t) {
    constexpr std::int64_t kDay = 86400;
    if (t.offsetSeconds <= -kDay || t.offsetSeconds >= kDay) return false;
    std::int64_t local;
    if (__builtin_add_overflow(t.unixSeconds, static_cast<std::int64_t>(t.offsetSeconds), &local)) return false;
    auto two = [](char* p, unsigned v) {
        p[0] = static_cast<char>('0' + v / 10);
        p[1] = static_cast<char>('0' + v % 10);
    };
    // Seconds into the last minute written (wrapping far outside it).
    auto second = static_cast<std::uint64_t>(local) - static_cast<std::uint64_t>(minute_);
    if (!haveMinute_ || second >= 60) {
        std::int64_t days = local / kDay;
        if (local % kDay < 0) --days;
        if (!haveDay_ || days != day_) {
            scratch_.clear();
            if (!util::appendRFC3339(scratch_, util::Time{days * kDay, 0, 0})) return false;
            std::memcpy(minuteText_, scratch_.data(), 11);
            day_ = days;
            haveDay_ = true;
        }
        const auto inDay = static_cast<unsigned>(local - days * kDay);
        two(minuteText_ + 11, inDay / 3600);
        minuteText_[13] = ':';
        two(minuteText_ + 14, inDay / 60 % 60);
        second = inDay % 60;
        minute_ = local - static_cast<std::int64_t>(second);
        haveMinute_ = true;
    }
    std::memcpy(out, minuteText_, sizeof minuteText_);
    char* p = out + sizeof minuteText_;
    p[0] = ':';
    two(p + 1, static_cast<unsigned>(second));
    p += 3;
    if (t.nanos != 0) {
        // The fraction without its trailing zeros.
        auto frac = static_cast<std::uint32_t>(t.nanos);
        int width = 9;
        while (frac % 10 == 0) {
            frac /= 10;
            --width;
        }
        *p++ = '.';
        for (int k = width - 1; k >= 0; --k) {
            p[k] = static_cast<char>('0' + frac % 10);
            frac /= 10;
        }
        p += width;
    }
    if (t.offsetSeconds == 0) {
        *p++ = 'Z';
    } else {
        // Whole minutes only, as the common formatter writes them.
        int zone = t.offsetSeconds / 60;
        if (zone < 0) {
            *p++ = '-';
            zone = -zone;
        } else {
            *p++ = '+';
        }
        two(p, static_cast<unsigned>(zone / 60));
        p[2] = ':';
        two(p + 3, static_cast<unsigned>(zone % 60));
        p += 5;
    }
    out = p;
    return true;
}

}  // namespace handlers
