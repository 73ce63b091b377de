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

// The mark of the request this thread is serving, set by ServingArrival;
// outside of one, a mark no check can be newer than.
std::uint64_t servedArrival();

inline constexpr std::uint64_t kArrivedNow = std::numeric_limits<std::uint64_t>::max();

// Tells checks on this thread, for its lifetime, which request they serve.
class ServingArrival {
public:
    explicit ServingArrival(std::uint64_t mark);
    ~ServingArrival();
    ServingArrival(const ServingArrival&) = delete;
    ServingArrival& operator=(const ServingArrival&) = delete;

private:
    std::uint64_t previous_;
};

}  // namespace util
