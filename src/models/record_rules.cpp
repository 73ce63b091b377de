#include "models/record_rules.h"

#include <algorithm>

#include "models/customer_fields.h"
#include "util/utf8.h"

namespace models {

void fillNewRecordDefaults(Customer& c) {
    if (c.ID.empty()) c.ID = generateUUID();
    if (c.CreatedAt.isZero()) c.CreatedAt = util::now();
}

void fillNewRecordDefaults(Customer& c, UuidBatch& ids) {
    if (c.ID.empty()) c.ID = ids.next();
    if (c.CreatedAt.isZero()) c.CreatedAt = util::now();
}

bool hasInvalidText(const Customer& c) {
    return std::any_of(kTextFields.begin(), kTextFields.end(),
                       [&](const TextField& f) { return !util::isValidUTF8(c.*f.member); });
}

Customer textsAsStored(const Customer& c) {
    Customer r;
    for (const TextField& f : kTextFields) r.*f.member = util::toValidUTF8(c.*f.member);
    return r;
}

bool readsBackUnchanged(const Customer& c) {
    return c.CreatedAt.offsetSeconds % 60 == 0 && util::isValidUTF8(c.ID) && !hasInvalidText(c);
}

}  // namespace models
