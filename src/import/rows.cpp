/*
 * Maps the cells of an uploaded row to text fields by position, whatever the row's length, either
 * into one record or into the shared rows of an import.
 */
#include "import/rows.h"

#include <algorithm>
#include <utility>

namespace imports {

const std::string& cellOf(std::span<const std::string> row, std::size_t index) {
    static const std::string empty;
    return index < row.size() ? row[index] : empty;
}

models::Customer customerFromRow(std::span<const std::string> row) {
    models::Customer c;
    for (std::size_t i = 0; i < kRowColumns; ++i) c.*models::kTextFields[i].member = cellOf(row, i);
    return c;
}

models::Customer customerFromRow(std::vector<std::string>&& row) {
    models::Customer c;
    // Stopping at the shorter of the two leaves later fields as a new Customer has them: a row of
    // two cells sets two fields.
    const std::size_t cells = std::min(row.size(), kRowColumns);
    for (std::size_t i = 0; i < cells; ++i) c.*models::kTextFields[i].member = std::move(row[i]);
    return c;
}

void appendRow(models::ImportRows& rows, std::span<const std::string> row) {
    models::ImportRows::Texts texts;
    for (std::size_t i = 0; i < kRowColumns; ++i) texts[i] = cellOf(row, i);
    rows.append(texts);
}

}  // namespace imports
