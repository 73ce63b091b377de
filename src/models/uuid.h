#pragma once
// Record identifiers: 32 lowercase hex characters of random bits, with the
// version-4 and variant bits set. Thread-safe when the Env is.
#include <cstddef>
#include <string>

#include "util/env.h"

namespace models {

// An identifier from env's randomness. Without randomness no identifier can
// be trusted to be unique, so a failing source stops the process (the
// reason goes to stderr first).
std::string generateUUID(util::Env& env = util::Env::Default());

// Identifiers for many records at once (an import's rows), made as
// generateUUID makes them from randomness fetched a few thousand bytes at a
// time rather than one call per identifier. Not thread-safe: one owner; a
// failing source stops the process as for generateUUID.
class UuidBatch {
public:
    explicit UuidBatch(util::Env& env = util::Env::Default()) : env_(env) {}
    std::string next();

private:
    static constexpr std::size_t kBytes = 16 * 256;
    util::Env& env_;
    unsigned char bytes_[kBytes];
    std::size_t used_ = kBytes;  // nothing fetched yet
};

}  // namespace models
