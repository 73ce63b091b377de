#pragma once
// Calendar dates of spreadsheet serial day numbers.
namespace xlsx::detail {

struct CivilDate {
    int year = 0;
    int month = 0;    // 1 to 12
    int day = 0;      // 0 only for serial 0 of the 1900 system
    int weekday = 0;  // 0 = Sunday
};

// The last serial day with a four-digit year (9999-12-31) in each system.
constexpr long long kLastSerial1900 = 2958465;
constexpr long long kLastSerial1904 = 2957003;

// serial must be 0 or above. In the 1900 system serial 1 is 1900-01-01,
// serial 0 shows as 1900-01-00 and serial 60 is 1900-02-29, a day that never
// was but that spreadsheets count, so serials from 61 on are real dates. In
// the 1904 system serial 0 is 1904-01-01.
CivilDate serialToDate(long long serial, bool date1904);

}  // namespace xlsx::detail
