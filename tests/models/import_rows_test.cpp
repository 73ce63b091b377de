/*
 * Round-trip checks for ImportRows: customers are appended, then compared with the originals by
 * index and through read into a record already in use. The same comparison runs on a copy, an
 * assigned and a moved container. A second test appends bare texts instead of records and expects
 * the same customers back.
 */
#include "models/import_rows.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "models/customer_fields.h"

namespace {

using models::Customer;
using models::ImportRows;

// Fills the text fields in kTextFields order; resize pads a short list with empty strings, so
// {"with id", "p"} sets the first two and leaves the rest empty.
Customer texts(std::vector<std::string> nine) {
    Customer c;
    nine.resize(models::kTextFields.size());
    for (std::size_t i = 0; i < nine.size(); ++i) c.*models::kTextFields[i].member = nine[i];
    return c;
}

// Rows read back exactly as they went in: texts of any bytes and length
// (past a block of the row store too), and an identifier and time only
// where the row had them.
TEST(ImportRows, RowsReadBackAsTheyWentIn) {
    Customer given = texts({"with id", "p"});
    given.ID = "0123456789abcdef4123456789abcdef";
    Customer timed = texts({"with time"});
    timed.CreatedAt = *util::parseRFC3339("2024-03-05T14:07:09.25+01:00");
    // The explicit length 10 (3 + 1 + 6) keeps the text after the NUL, where a plain literal would
    // end. 3 << 20 is 3,145,728 bytes.
    const std::vector<Customer> cases = {
        texts({}),
        texts({"a", "b", "c", "d", "e", "f", "g", "h", "i"}),
        texts({std::string("nul\0inside", 10), "bad \xff byte", "\xEF\xBF\xBD"}),
        texts({std::string(3 << 20, 'x'), "after a row larger than a block"}),
        given,
        timed,
        texts({"last"}),
    };
    ImportRows rows;
    for (const Customer& c : cases) rows.append(c);
    ASSERT_EQ(rows.size(), cases.size());
    Customer reused = given;  // whatever it held is replaced
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(rows[i], cases[i]) << i;
        // Row 5 has no identifier but follows one that does, so a read that left old fields alone
        // would fail here.
        rows.read(i, reused);
        EXPECT_EQ(reused, cases[i]) << i;
    }

    const ImportRows copy(rows);
    ImportRows assigned;
    assigned = copy;
    // Moving comes last because the copy above needs rows still filled.
    const ImportRows moved(std::move(rows));
    for (std::size_t i = 0; i < cases.size(); ++i) {
        EXPECT_EQ(copy[i], cases[i]) << i;
        EXPECT_EQ(assigned[i], cases[i]) << i;
        EXPECT_EQ(moved[i], cases[i]) << i;
    }
}

TEST(ImportRows, TextsAppendedAsViewsAndRecordsAgree) {
    const ImportRows::Texts nine = {"n", "p", "v", "d", "s", "t", "m", "st", "r"};
    ImportRows rows;
    for (int i = 0; i < 20000; ++i) rows.append(nine);  // many blocks' worth
    // A row of nothing but empty texts still counts: it is number 20,001, at index 20000.
    rows.append(ImportRows::Texts{});
    const Customer want = texts({"n", "p", "v", "d", "s", "t", "m", "st", "r"});
    ASSERT_EQ(rows.size(), 20001u);
    EXPECT_EQ(rows[0], want);
    EXPECT_EQ(rows[19999], want);
    EXPECT_EQ(rows[20000], texts({}));
    EXPECT_TRUE(ImportRows{}.empty());
    EXPECT_EQ(ImportRows({want, want}).size(), 2u);
}

}  // namespace
