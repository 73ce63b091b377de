#include "csv/writer.h"

#include <array>

namespace csv {

namespace {

// The four bytes that make a field need quotes. A table and one pass: the
// library's find_first_of calls memchr over the set for every byte.
constexpr auto kSpecial = [] {
    std::array<bool, 256> special{};
    for (unsigned char c : {',', '"', '\r', '\n'}) special[c] = true;
    return special;
}();

}  // namespace

bool needsQuotes(std::string_view field) {
    for (char c : field) {
        if (kSpecial[static_cast<unsigned char>(c)]) return true;
    }
    return false;
}

void appendField(std::string& out, std::string_view field) {
    if (!needsQuotes(field)) {
        out.append(field);
        return;
    }
    out.push_back('"');
    for (std::size_t at = 0;;) {
        std::size_t quote = field.find('"', at);
        if (quote == std::string_view::npos) {
            out.append(field.substr(at));
            break;
        }
        out.append(field.substr(at, quote + 1 - at)).push_back('"');
        at = quote + 1;
    }
    out.push_back('"');
}

void appendRecord(std::string& out, std::span<const std::string_view> fields) {
    for (std::size_t i = 0; i < fields.size(); ++i) {
        if (i > 0) out.push_back(',');
        appendField(out, fields[i]);
    }
    out.append("\r\n");
}

}  // namespace csv
