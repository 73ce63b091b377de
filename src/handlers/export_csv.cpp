// The CSV export: rows gathered in one buffer and written out whenever it
// fills, so the file grows on disk while memory stays at one buffer.
#include <unistd.h>

#include <cerrno>

#include "csv/writer.h"
#include "handlers/export_formats.h"
#include "models/customer_fields.h"
#include "util/temp_file.h"
#include "util/time.h"

namespace handlers {

namespace {

constexpr std::size_t kFlushAt = 256 * 1024;
constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

}  // namespace

util::Result<ExportFile> writeCsvExport(const ExportWalk& walk) {
    auto file = util::openUnnamedFile(util::temporaryDirectory());
    if (!file) return std::unexpected(file.error());
    ExportFile out{std::move(*file), 0};

    std::string buffer;
    buffer.reserve(kFlushAt + 64 * 1024);
    auto flush = [&]() -> util::Status {
        if (auto st = util::writeAll(out.fd.get(), buffer.data(), buffer.size(), "export file"); !st) return st;
        out.size += buffer.size();
        buffer.clear();
        return {};
    };

    buffer.append(kByteOrderMark);
    csv::appendRecord(buffer, exportColumns());

    std::string time;
    auto row = [&](const models::Customer& c) -> util::Status {
        time.clear();
        if (auto st = util::appendRFC3339(time, c.CreatedAt); !st) return st;
        for (const models::TextField& f : models::kTextFields) {
            csv::appendField(buffer, c.*f.member);
            buffer.push_back(',');
        }
        csv::appendField(buffer, c.ID);
        buffer.push_back(',');
        csv::appendField(buffer, time);
        buffer.append("\r\n");
        return buffer.size() >= kFlushAt ? flush() : util::Status{};
    };
    if (auto st = walk(row); !st) return std::unexpected(st.error());
    if (auto st = flush(); !st) return std::unexpected(st.error());
    return out;
}

}  // namespace handlers
