#pragma once
// Orders, on one thread, the arrival of requests against checks of outside
// state (has the data file changed?). A check that began after a request
// was taken in finds what a check of the request's own would find, so
// requests that arrive together can share one.
//
// Marks and check numbers belong to the thread that made them; only ever
// compare the two on that thread.
#include <cstdint>
#include <limits>

namespace util {

// The mark of a request taken in on this thread now: the number of checks
// begun on this thread so far.
std::uint64_t arrivalMark();

// Numbers a check beginning now on this thread: greater than every mark
// taken on it before.
std::uint64_t beginCheck();

// A mark no check can be newer than: whoever carries it arrived now and
// shares no earlier check.
inline constexpr std::uint64_t kArrivedNow = std::numeric_limits<std::uint64_t>::max();

}  // namespace util
