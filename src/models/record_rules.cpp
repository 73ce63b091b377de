/*
 * Fills in what a new record lacks and compares or converts its texts by walking kTextFields.
 */
#include "models/record_rules.h"

#include <algorithm>

#include "models/customer_fields.h"
#include "models/uuid.h"
#include "util/utf8.h"

namespace models {

void fillNewRecordDefaults(Customer& c, util::Env& env) {
    // Each value is tested on its own, so a record with an identifier but no time keeps the
    // identifier.
    if (c.ID.empty()) c.ID = generateUUID(env);
    if (c.CreatedAt.isZero()) c.CreatedAt = env.now();
}

void fillNewRecordDefaults(Customer& c, UuidBatch& ids, util::Env& env) {
    if (c.ID.empty()) c.ID = ids.next();
    if (c.CreatedAt.isZero()) c.CreatedAt = env.now();
}

bool hasInvalidText(const Customer& c) {
    return std::any_of(kTextFields.begin(), kTextFields.end(),
                       [&](const TextField& f) { return !util::isValidUTF8(c.*f.member); });
}

Customer textsAsStored(const Customer& c) {
    Customer r;
    // Valid text comes through unchanged, so the result can be compared with stored records
    // directly.
    for (const TextField& f : kTextFields) r.*f.member = util::toValidUTF8(c.*f.member);
    return r;
}

}  // namespace models
