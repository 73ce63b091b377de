// The CSV export written to a temporary file, row by row through one
// buffer, for exports that cannot be made while they are sent.
#include <array>
#include <string>
#include <string_view>

#include "csv/writer.h"
#include "handlers/export_spooled.h"
#include "models/customer_fields.h"
#include "util/temp_file.h"
#include "util/time.h"

namespace handlers {

util::Result<ExportFile> writeCsvExportFile(const ExportWalk& walk) {
    auto fd = util::openUnnamedFile(util::temporaryDirectory());
    if (!fd) return std::unexpected(fd.error());
    constexpr std::size_t kFlushAt = 256 * 1024;
    std::string buffer;
    buffer.reserve(kFlushAt + 4096);
    std::uint64_t size = 0;
    auto flush = [&]() -> util::Status {
        if (auto st = util::writeAll(fd->get(), buffer.data(), buffer.size(), "export file"); !st) return st;
        size += buffer.size();
        buffer.clear();
        return {};
    };
    buffer.append("\xEF\xBB\xBF");
    csv::appendRecord(buffer, exportColumns());
    std::string time;
    std::array<std::string_view, 11> fields;
    auto writeRow = [&](const models::Customer& c) -> util::Status {
        time.clear();
        if (auto st = util::appendRFC3339(time, c.CreatedAt); !st) return st;
        for (std::size_t i = 0; i < models::kTextFields.size(); ++i) fields[i] = c.*models::kTextFields[i].member;
        fields[9] = c.ID;
        fields[10] = time;
        csv::appendRecord(buffer, fields);
        return buffer.size() >= kFlushAt ? flush() : util::Status{};
    };
    if (auto st = walk(writeRow); !st) return std::unexpected(st.error());
    if (auto st = flush(); !st) return std::unexpected(st.error());
    return ExportFile{std::move(*fd), size};
}

}  // namespace handlers
