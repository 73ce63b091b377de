// Serial day numbers to calendar dates in the 1900 and 1904 systems.
#include "xlsx/serial_date.h"

namespace xlsx::detail {

namespace {

// Proleptic Gregorian date of a count of days since 1970-01-01.
CivilDate fromDays(long long z) {
    z += 719468;
    long long era = (z >= 0 ? z : z - 146096) / 146097;
    long long doe = z - era * 146097;
    long long yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    long long y = yoe + era * 400;
    long long doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    long long mp = (5 * doy + 2) / 153;
    long long d = doy - (153 * mp + 2) / 5 + 1;
    long long m = mp < 10 ? mp + 3 : mp - 9;
    CivilDate c;
    c.year = static_cast<int>(y + (m <= 2));
    c.month = static_cast<int>(m);
    c.day = static_cast<int>(d);
    return c;
}

}  // namespace

CivilDate serialToDate(long long serial, bool date1904) {
    CivilDate c;
    if (date1904) {
        // 1904-01-01 is day -24107 of the Unix count and was a Friday.
        c = fromDays(serial - 24107);
        c.weekday = static_cast<int>((serial + 5) % 7);
        return c;
    }
    if (serial == 0) {
        c = CivilDate{1900, 1, 0, 0};
    } else if (serial == 60) {
        c = CivilDate{1900, 2, 29, 0};
    } else {
        // 1899-12-30 is day -25569; before the extra day the count is one off.
        c = fromDays(serial - (serial < 60 ? 25568 : 25569));
    }
    // Counting from the 1900 system's own Sunday, 1900-01-01 (which was a
    // Monday in truth; from 1900-03-01 on the weekdays agree again).
    c.weekday = static_cast<int>((serial + 6) % 7);
    return c;
}

}  // namespace xlsx::detail
