// References, escapes and ISO 8601 dates of cells.
#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <vector>

#include "xlsx/cell_ref.h"
#include "xlsx/cell_text.h"

namespace {

TEST(CellRef, ColumnsAndRowNumbersWithinTheLimits) {
    struct Case {
        const char* ref;
        std::optional<std::uint32_t> column;
    };
    // Letters count in base 26 without a zero: AA is 26 + 1 = 27, and XFD is 24 * 676 + 6 * 26 + 4
    // = 16384, the last column. The row is checked as well, so A0 and A1048577 give no column,
    // while a leading zero as in A01 is accepted.
    const std::vector<Case> cases = {
        {"A1", 1},       {"Z9", 26},      {"AA1", 27},     {"az10", 52}, {"XFD1048576", 16384},
        {"XFE1", {}},    {"ZZZ1", {}},    {"AAAA1", {}},   {"A0", {}},   {"A1048577", {}},
        {"A", {}},       {"1", {}},       {"", {}},        {"A1x", {}},  {"A-1", {}},
        {"$A$1", {}},    {"A 1", {}},     {"A01", 1},
    };
    for (const auto& c : cases) EXPECT_EQ(xlsx::parseCellColumn(c.ref), c.column) << c.ref;
    EXPECT_EQ(xlsx::parseRowNumber("1048576"), 1048576u);
    EXPECT_FALSE(xlsx::parseRowNumber("1048577"));
    EXPECT_FALSE(xlsx::parseRowNumber("+1"));
    EXPECT_FALSE(xlsx::parseRowNumber("1.0"));
}

TEST(CellText, EscapesDecodeToCharacters) {
    struct Case {
        std::string in;
        std::string out;
    };
    // A decoded escape uses up its closing underscore, so in _x005F_x0041_ the first part yields
    // an underscore and the rest no longer starts an escape. Two surrogate escapes in a row join
    // into one character, and a lone one stays as written.
    const std::vector<Case> cases = {
        {"plain", "plain"},
        {"_x0041_", "A"},
        {"a_x000D__x000A_b", "a\r\nb"},
        {"_x005F_x0041_", "_x0041_"},
        {"_x005f_", "_"},
        {"_x00E9_t_x00e9_", "\xC3\xA9t\xC3\xA9"},
        {"_x20AC_", "\xE2\x82\xAC"},
        {"_xD83D__xDE00_", "\xF0\x9F\x98\x80"},
        {"_xDE00_", "_xDE00_"},
        {"_xD83D_x", "_xD83D_x"},
        {"_x004_", "_x004_"},
        {"_x00G1_", "_x00G1_"},
        {"_X0041_", "_X0041_"},
        {"__x0041__", "_A_"},
        {"_x0041", "_x0041"},
    };
    for (const auto& c : cases) {
        std::string s = c.in;
        xlsx::decodeEscapes(s);
        EXPECT_EQ(s, c.out) << c.in;
    }
}

TEST(CellText, IsoDatesBecomeSerialDays) {
    struct Case {
        const char* text;
        bool date1904;
        std::optional<double> serial;
    };
    // Serial 60 belongs to a 29 February 1900 that never existed, hence 59 and then 61 around it.
    // The 1904 system starts 1462 days later. A zone suffix is accepted but does not shift the
    // clock: 18:00 at +02:00 is still .75.
    const std::vector<Case> cases = {
        {"1900-01-01", false, 1},
        {"1900-02-28", false, 59},
        {"1900-03-01", false, 61},
        {"2007-01-01", false, 39083},
        {"2024-02-29T18:00:00", false, 45351.75},
        {"2024-02-29T18:00:00Z", false, 45351.75},
        {"2024-02-29T18:00:00.5+02:00", false, 45351.75 + 0.5 / 86400},
        {"2024-02-29 06:00", false, 45351.25},
        {"12:00:00", false, 0.5},
        {"T18:00:00", false, 0.75},
        {"1904-01-01", true, 0},
        {"2007-01-01", true, 39083 - 1462},
        {"2023-02-29", false, {}},
        {"2024-13-01", false, {}},
        {"2024-1-01", false, {}},
        {"25:00:00", false, {}},
        {"2024-01-01T", false, {}},
        {"2024-01-01x", false, {}},
        {"", false, {}},
    };
    for (const auto& c : cases) EXPECT_EQ(xlsx::isoDateSerial(c.text, c.date1904), c.serial) << c.text;
}

}  // namespace
