/*
 * Appends JSON text straight to the caller's string. appendString looks each byte up in a class
 * table and copies stretches of unchanged bytes in one piece, breaking them where a byte must be
 * replaced. ObjectWriter::key uses it for the key and handles the commas, so the caller must
 * append one value after each key.
 */
#include "json/writer.h"

#include <array>
#include <charconv>

#include "util/utf8.h"

namespace json {

namespace {

// For each byte: 0 = copy as is, 1 = needs an escape, 2 = starts a
// multi-byte sequence (checked separately).
constexpr std::array<unsigned char, 256> makeClasses() {
    std::array<unsigned char, 256> t{};
    for (int c = 0; c < 0x20; ++c) t[c] = 1;
    t['"'] = 1;
    t['\\'] = 1;
    t['<'] = 1;
    t['>'] = 1;
    t['&'] = 1;
    for (int c = 0x80; c < 0x100; ++c) t[c] = 2;
    return t;
}
constexpr auto kClass = makeClasses();

constexpr char kHex[] = "0123456789abcdef";

void appendEscape(std::string& out, unsigned char c) {
    switch (c) {
        case '"': out.append("\\\"", 2); return;
        case '\\': out.append("\\\\", 2); return;
        case '\b': out.append("\\b", 2); return;
        case '\t': out.append("\\t", 2); return;
        case '\n': out.append("\\n", 2); return;
        case '\f': out.append("\\f", 2); return;
        case '\r': out.append("\\r", 2); return;
        default: break;
    }
    const char esc[6] = {'\\', 'u', '0', '0', kHex[c >> 4], kHex[c & 0xF]};
    out.append(esc, 6);
}

}  // namespace

void appendString(std::string& out, std::string_view s) {
    const char* p = s.data();
    const std::size_t n = s.size();
    out.reserve(out.size() + n + 2);
    out += '"';
    // The bytes from run up to i are checked and go out unchanged; each replacement first flushes
    // them, then moves run past the replaced bytes.
    std::size_t run = 0;  // start of the bytes not yet copied
    std::size_t i = 0;
    while (i < n) {
        const auto c = static_cast<unsigned char>(p[i]);
        const unsigned char cls = kClass[c];
        if (cls == 0) {
            ++i;
            continue;
        }
        if (cls == 2) {
            const std::size_t len = util::utf8SequenceLength(s, i);
            if (len != 0) {
                // U+2028 and U+2029 break JavaScript string literals.
                if (len == 3 && c == 0xE2 && static_cast<unsigned char>(p[i + 1]) == 0x80 &&
                    (static_cast<unsigned char>(p[i + 2]) & 0xFE) == 0xA8) {
                    // The two characters are E2 80 A8 and E2 80 A9; masking the lowest bit of the
                    // last byte matches both.
                    out.append(p + run, i - run);
                    out.append(static_cast<unsigned char>(p[i + 2]) == 0xA8 ? "\\u2028" : "\\u2029", 6);
                    i += 3;
                    run = i;
                    continue;
                }
                i += len;
                continue;
            }
            out.append(p + run, i - run);
            out.append("\\ufffd", 6);
            // Moves on by one byte, so two stray bytes give two replacements and a valid sequence
            // right after them is still found.
            ++i;
            run = i;
            continue;
        }
        out.append(p + run, i - run);
        appendEscape(out, c);
        ++i;
        run = i;
    }
    out.append(p + run, n - run);
    out += '"';
}

void appendInt(std::string& out, std::int64_t v) {
    // The longest value, -9223372036854775808, takes 20 characters, so the conversion cannot run
    // out of room.
    char buf[24];
    const auto res = std::to_chars(buf, buf + sizeof buf, v);
    out.append(buf, static_cast<std::size_t>(res.ptr - buf));
}

std::string& ObjectWriter::key(std::string_view k) {
    if (!first_) out_ += ',';
    first_ = false;
    appendString(out_, k);
    out_ += ':';
    return out_;
}

}  // namespace json
