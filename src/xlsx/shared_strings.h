#pragma once
// The workbook's shared-string table, held as decoded strings.
#include <string>
#include <vector>

#include "util/error.h"
#include "xlsx/archive.h"

namespace xlsx {

// Reads the table: one entry per <si>, its rich-text runs joined, phonetic
// runs left out, escapes decoded.
util::Result<std::vector<std::string>> readSharedStrings(const Archive& archive, std::uint64_t index);

}  // namespace xlsx
