/*
 * Decodes percent-escaped text in one pass, copying the stretches between escapes as whole runs,
 * and reports a malformed escape as an offset; a caller cuts its text at that offset and gives the
 * tail to escapeError for the message.
 */
#include "http/percent.h"

#include <cstdio>

#include "util/ascii.h"

namespace http {

std::size_t percentDecodeInto(std::string_view text, std::string& out, PlusMeans plus) {
    // '%' twice when a plus stands for itself.
    const char special = plus == PlusMeans::space ? '+' : '%';
    out.clear();
    out.reserve(text.size());
    std::size_t i = 0;
    while (i < text.size()) {
        const std::size_t at = util::findEither(text, '%', special, i);
        if (at == std::string_view::npos) {
            out.append(text.substr(i));
            break;
        }
        out.append(text.substr(i, at - i));
        if (text[at] == '+') {
            out.push_back(' ');
            i = at + 1;
            continue;
        }
        // An escape needs two bytes after its "%": for "a%2", at is 1 and 1 + 2 reaches the size
        // 3, so 1 is returned before text[at + 2] could be read past the end.
        if (at + 2 >= text.size()) return at;
        const int hi = util::hexDigitValue(text[at + 1]);
        const int lo = util::hexDigitValue(text[at + 2]);
        if (hi < 0 || lo < 0) return at;
        out.push_back(static_cast<char>(hi * 16 + lo));
        i = at + 3;
    }
    return std::string_view::npos;
}

util::Error escapeError(std::string_view rest) {
    std::string_view bad = rest.substr(0, 3);
    std::string msg = "invalid URL escape \"";
    for (char c : bad) {
        // Without the unsigned step a negative char would widen to eight hexadecimal digits
        // instead of two.
        unsigned char u = static_cast<unsigned char>(c);
        if (c == '"' || c == '\\') {
            msg.push_back('\\');
            msg.push_back(c);
        } else if (u < 0x20 || u >= 0x7f) {
            char buf[8];
            std::snprintf(buf, sizeof buf, "\\x%02x", u);
            msg.append(buf);
        } else {
            msg.push_back(c);
        }
    }
    msg.push_back('"');
    return util::Error{std::move(msg)};
}

}  // namespace http
