#include "import/rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace imports {
namespace {

std::vector<std::string> textsOf(const models::Customer& c) {
    std::vector<std::string> out;
    for (const models::TextField& f : models::kTextFields) out.push_back(c.*f.member);
    return out;
}

TEST(IsDataRow, SkipsTheHeaderAndRowsOfFewerThanTwoCells) {
    struct Case {
        std::size_t index, cells;
        bool want;
    };
    const Case cases[] = {{0, 9, false}, {0, 2, false}, {1, 0, false}, {1, 1, false},
                          {1, 2, true},  {5, 9, true},  {5, 30, true}};
    for (const Case& c : cases) EXPECT_EQ(isDataRow(c.index, c.cells), c.want) << c.index << "," << c.cells;
}

TEST(CustomerFromRow, FillsTheFieldsInColumnOrderFromCopiedOrMovedCells) {
    struct Case {
        std::vector<std::string> row;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {{"a", "b"}, {"a", "b", "", "", "", "", "", "", ""}},
        {{"1", "2", "3", "4", "5", "6", "7", "8", "9"}, {"1", "2", "3", "4", "5", "6", "7", "8", "9"}},
        {{"1", "2", "3", "4", "5", "6", "7", "8", "9", "extra", "more"},
         {"1", "2", "3", "4", "5", "6", "7", "8", "9"}},
        {{"", "", "x"}, {"", "", "x", "", "", "", "", "", ""}},
    };
    for (const Case& c : cases) {
        const models::Customer copied = customerFromRow(std::span<const std::string>(c.row));
        EXPECT_EQ(textsOf(copied), c.want);
        EXPECT_TRUE(copied.ID.empty());
        std::vector<std::string> row = c.row;
        EXPECT_EQ(textsOf(customerFromRow(std::move(row))), c.want);
        // Kept as texts of an import, the row reads back as the same record.
        models::ImportRows rows;
        appendRow(rows, c.row);
        ASSERT_EQ(rows.size(), 1u);
        EXPECT_EQ(rows[0], copied);
    }
}

TEST(CellOf, GivesTheEmptyTextPastTheRowsEnd) {
    const std::vector<std::string> row{"a", "b"};
    EXPECT_EQ(cellOf(row, 1), "b");
    EXPECT_EQ(cellOf(row, 2), "");
    EXPECT_EQ(cellOf({}, 0), "");
}

}  // namespace
}  // namespace imports
