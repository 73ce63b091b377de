#include "util/arrival.h"

namespace util {

namespace {

thread_local std::uint64_t checksBegun = 0;
thread_local std::uint64_t serving = kArrivedNow;

}  // namespace

std::uint64_t arrivalMark() { return checksBegun; }

std::uint64_t beginCheck() { return ++checksBegun; }

std::uint64_t servedArrival() { return serving; }

ServingArrival::ServingArrival(std::uint64_t mark) : previous_(serving) { serving = mark; }

ServingArrival::~ServingArrival() { serving = previous_; }

}  // namespace util
