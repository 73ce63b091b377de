#pragma once
// The rules a record meets on its way into the store, stated once: what a
// new record lacks is filled in, and its texts are kept as they will read
// back (text that is not valid UTF-8 is stored with each bad byte as
// U+FFFD). Pure functions of their arguments, safe on any thread, except
// that the defaults read the Env's clock and random source.
#include <string>

#include "models/customer.h"
#include "models/uuid.h"
#include "util/env.h"

namespace models {

// Gives a record coming in what it lacks: an empty identifier a new one
// (from env's randomness, see generateUUID), a zero creation time env's
// current time. Everything else stays.
void fillNewRecordDefaults(Customer& c, util::Env& env = util::Env::Default());
// The same for one of many records, its identifier taken from ids and its
// time from env.
void fillNewRecordDefaults(Customer& c, UuidBatch& ids, util::Env& env = util::Env::Default());

// Whether any of the nine texts is not valid UTF-8.
bool hasInvalidText(const Customer& c);

// The nine texts as they will read back from the store (each invalid byte
// as U+FFFD); identifier and time are left empty. Used to compare a record
// that is not stored yet with stored ones.
Customer textsAsStored(const Customer& c);

}  // namespace models
