/*
 * Marks read a per-thread counter that checks advance.
 */
#include "util/arrival.h"

namespace util {

namespace {

thread_local std::uint64_t checksBegun = 0;

}  // namespace

std::uint64_t arrivalMark() { return checksBegun; }

// Increments first: after mark 3, returns 4.
std::uint64_t beginCheck() { return ++checksBegun; }

}  // namespace util
