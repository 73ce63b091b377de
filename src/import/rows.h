#pragma once
// Rows of an uploaded file to records: which rows are data, which cells
// fill which field. Pure functions; thread-safe.
//
// The namespace is "imports": a line that begins with "import" followed by
// "::" reads as a module import to C++20 tools.
#include <cstddef>
#include <span>
#include <string>
#include <vector>

#include "models/customer.h"
#include "models/customer_fields.h"
#include "models/import_rows.h"

namespace imports {

// Columns a data row maps to record fields, in the order of the text
// fields; later cells are ignored.
inline constexpr std::size_t kRowColumns = models::kTextFields.size();

// A row becomes a record when it is not the header (index 0) and has at
// least two cells.
inline bool isDataRow(std::size_t index, std::size_t cells) { return index > 0 && cells >= 2; }

// The text of cell index, or the empty string when the row is shorter. The
// reference stays valid while row does (the empty string lives forever).
const std::string& cellOf(std::span<const std::string> row, std::size_t index);

// The record for one data row: the first nine cells in field order, missing
// ones empty; the store gives the rows it keeps their identifiers and times.
models::Customer customerFromRow(std::span<const std::string> row);
// The same for a row not needed afterwards: its cells move into the record.
models::Customer customerFromRow(std::vector<std::string>&& row);

// Adds that record's texts to the rows of an import, without making it.
void appendRow(models::ImportRows& rows, std::span<const std::string> row);

}  // namespace imports
