// Serial day numbers to calendar dates in the 1900 and 1904 systems.
#include "xlsx/serial_date.h"

#include "util/civil_date.h"

namespace xlsx::detail {

namespace {

CivilDate fromDays(long long days) {
    const util::CivilDate d = util::civilFromDays(days);
    return CivilDate{static_cast<int>(d.year), static_cast<int>(d.month), static_cast<int>(d.day), 0};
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
