#pragma once
// Record identifiers: 32 lowercase hex characters of random bits, with the
// version-4 and variant bits set. Thread-safe when the Env is.
#include <string>

#include "util/env.h"

namespace models {

// An identifier from env's randomness. Without randomness no identifier can
// be trusted to be unique, so a failing source stops the process (the
// reason goes to stderr first).
std::string generateUUID(util::Env& env = util::Env::Default());

}  // namespace models
