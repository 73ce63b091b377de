// The CSV export written to a temporary file, row by row through one
// buffer, for exports that cannot be made while they are sent.
#include <string>
#include <vector>

#include "handlers/export_spooled.h"
#include "util/temp_file.h"
#include "util/time.h"

namespace handlers {

util::Result<ExportFile> writeCsvExportFile(const ExportWalk& walk) {
    auto fd = util::openUnnamedFile(util::temporaryDirectory());
    if (!fd) return std::unexpected(fd.error());
    constexpr std::size_t kBuffer = 256 * 1024;
    std::vector<char> buffer(kBuffer);  // grows for a row larger than it
    std::size_t used = 0;
    std::uint64_t size = 0;
    auto flush = [&]() -> util::Status {
        if (auto st = util::writeAll(fd->get(), buffer.data(), used, "export file"); !st) return st;
        size += used;
        used = 0;
        return {};
    };
    const std::string head = CsvRowWriter::head();
    std::copy(head.begin(), head.end(), buffer.begin());
    used = head.size();
    CsvRowWriter rows;
    auto writeRow = [&](const models::Customer& c) -> util::Status {
        const std::size_t worst = CsvRowWriter::worstSize(c);
        if (buffer.size() - used < worst) {
            if (auto st = flush(); !st) return st;
            if (buffer.size() < worst) buffer.resize(worst);
        }
        const char* end = rows.put(buffer.data() + used, c);
        if (end == nullptr) {
            std::string why;
            return std::unexpected(util::appendRFC3339(why, c.CreatedAt).error());
        }
        used = static_cast<std::size_t>(end - buffer.data());
        return {};
    };
    if (auto st = walk(writeRow); !st) return std::unexpected(st.error());
    if (auto st = flush(); !st) return std::unexpected(st.error());
    return ExportFile{std::move(*fd), size};
}

}  // namespace handlers
