#pragma once
// The rules a record meets on its way into the store, stated once: what a
// new record lacks is filled in, and its texts are kept as they will read
// back (text that is not valid UTF-8 is stored with each bad byte as
// U+FFFD). Pure functions of their arguments, safe on any thread, except
// that the defaults read the clock and the kernel's random source.
#include <string>

#include "models/customer.h"
#include "models/uuid.h"

namespace models {

// 32 lowercase hex characters from the kernel's secure random source, with
// the version-4 and variant bits set. Aborts the process if the source fails.
std::string generateUUID();

// Gives a record coming in what it lacks: an empty identifier a new one,
// a zero creation time the current time. Everything else stays.
void fillNewRecordDefaults(Customer& c);
// The same for one of many records, its identifier taken from ids.
void fillNewRecordDefaults(Customer& c, UuidBatch& ids);

// Whether any of the nine texts is not valid UTF-8.
bool hasInvalidText(const Customer& c);

// The nine texts as they will read back from the store (each invalid byte
// as U+FFFD); identifier and time are left empty. Used to compare a record
// that is not stored yet with stored ones.
Customer textsAsStored(const Customer& c);

// Whether c reads back from its stored form exactly as it is: identifier
// and texts of valid UTF-8 and a zone offset of whole minutes (the stored
// time carries no seconds of offset).
bool readsBackUnchanged(const Customer& c);

}  // namespace models
