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

util::Status writeAll(int fd, std::string_view data) {
    while (!data.empty()) {
        ssize_t n = ::write(fd, data.data(), data.size());
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return std::unexpected(util::fsError("write", "export file", errno));
        data.remove_prefix(static_cast<std::size_t>(n));
    }
    return {};
}

}  // namespace

util::Result<ExportFile> writeCsvExport(const ExportWalk& walk) {
    auto file = util::openUnnamedTemporaryFile();
    if (!file) return std::unexpected(file.error());
    ExportFile out{std::move(*file), 0};

    std::string buffer;
    buffer.reserve(kFlushAt + 64 * 1024);
    auto flush = [&]() -> util::Status {
        if (auto st = writeAll(out.fd.get(), buffer); !st) return st;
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
