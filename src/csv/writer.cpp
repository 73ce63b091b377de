#include "csv/writer.h"

namespace csv {

bool needsQuotes(std::string_view field) { return field.find_first_of(",\"\r\n") != std::string_view::npos; }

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
