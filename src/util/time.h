#pragma once
// Instants with nanosecond resolution and the zone offset they are shown in,
// and their RFC 3339 text form.
#include <cstdint>
#include <string>
#include <string_view>

#include "util/error.h"

namespace util {

struct Time {
    // Seconds since 1970-01-01T00:00:00Z (negative before it).
    std::int64_t unixSeconds = kZeroUnixSeconds;
    // Nanoseconds within the second, 0 to 999,999,999.
    std::int32_t nanos = 0;
    // Offset of the zone the time is shown in, in seconds east of UTC.
    std::int32_t offsetSeconds = 0;

    // 0001-01-01T00:00:00Z, the zero value of a record's creation time.
    static constexpr std::int64_t kZeroUnixSeconds = -62135596800;

    // The zero instant, whatever its offset.
    bool isZero() const { return unixSeconds == kZeroUnixSeconds && nanos == 0; }

    friend bool operator==(const Time&, const Time&) = default;
};

// The current time of the local clock, with the local zone's offset at that instant.
Time now();

// Appends the RFC 3339 text (no quotes): seconds, trimmed nanosecond fraction
// when non-zero, "Z" for a zero offset. Fails for a year outside 0..9999 or an
// offset of 24 hours or more.
Status appendRFC3339(std::string& out, const Time& t);

// Parses RFC 3339 date-time text. Fraction digits after the ninth are cut;
// "+00:00" and "-00:00" read as a zero offset. The error message quotes the text.
Result<Time> parseRFC3339(std::string_view text);

// Whether text is exactly what appendRFC3339 writes for the time
// parseRFC3339 reads from it, so that a reader may copy the text instead of
// parsing and writing it again.
bool isRFC3339AsWritten(std::string_view text);

}  // namespace util
