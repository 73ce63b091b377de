// Feeds arbitrary text to the CSV reader and checks what it promises:
// equal field counts, that re-quoting the records reads back the same, and
// that reading record by record agrees with reading the whole text.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "csv/reader.h"

namespace {

std::string quoteAll(const std::vector<csv::Record>& records) {
    std::string out;
    for (const auto& record : records) {
        for (std::size_t i = 0; i < record.size(); ++i) {
            if (i > 0) out.push_back(',');
            out.push_back('"');
            for (char c : record[i]) {
                if (c == '"') out.push_back('"');
                out.push_back(c);
            }
            out.push_back('"');
        }
        out.push_back('\n');
    }
    return out;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view text(reinterpret_cast<const char*>(data), size);
    auto records = csv::readAll(text);
    std::vector<csv::Record> streamed;
    std::size_t consumed = 0;
    auto st = csv::forEachRecord(text, [&](csv::Record& record, std::size_t at) {
        if (at <= consumed && !streamed.empty()) std::abort();
        if (at > text.size()) std::abort();
        consumed = at;
        streamed.push_back(std::move(record));
    });
    if (st.has_value() != records.has_value()) std::abort();
    if (!records) {
        if (records.error().message.empty() || st.error().message != records.error().message) std::abort();
        return 0;
    }
    if (streamed != *records) std::abort();
    for (const auto& r : *records) {
        if (r.empty() || r.size() != records->front().size()) std::abort();
    }
    // "\r\n" inside a field reads back as "\n", so only fields without '\r' round-trip.
    for (const auto& r : *records) {
        for (const auto& f : r) {
            if (f.find('\r') != std::string::npos) return 0;
        }
    }
    auto again = csv::readAll(quoteAll(*records));
    if (!again || *again != *records) std::abort();
    return 0;
}
