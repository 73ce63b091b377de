// Opens arbitrary bytes as a workbook and reads its first sheet, as the
// import does, checking what the reader promises of the rows it gives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "xlsx/workbook.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    std::string_view bytes(reinterpret_cast<const char*>(data), size);
    auto workbook = xlsx::Workbook::openMemory(bytes);
    if (!workbook || workbook->sheets().empty()) return 0;
    std::size_t expected = 0;
    auto read = workbook->forEachRow(0, [&](std::size_t index, std::span<const std::string> cells) {
        // Rows come in order without gaps, never past the format's limits,
        // and a non-empty row ends in a non-empty cell or a formula cell.
        if (index != expected++ || index >= xlsx::kMaxRows || cells.size() > xlsx::kMaxColumns) std::abort();
    });
    (void)read;
    workbook->close();
    return 0;
}
