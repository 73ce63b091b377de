#pragma once
// A small record for tests: the given identifier and name, a fixed creation
// time and product, everything else empty.
#include <string>
#include <utility>

#include "models/customer.h"

namespace testsupport {

inline models::Customer namedRecord(std::string id, std::string name) {
    models::Customer c;
    c.ID = std::move(id);
    c.CreatedAt = util::Time{1700000000, 0, 0};
    c.CustomerName = std::move(name);
    c.IntendedProduct = "p";
    return c;
}

}  // namespace testsupport
