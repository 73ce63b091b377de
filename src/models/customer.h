#pragma once
// The plain records the service exchanges: a stored customer case and the
// bodies of creation and partial-update requests.
#include <optional>
#include <string>

#include "util/time.h"

namespace models {

// Field order is the order of the keys in the record's JSON form.
struct Customer {
    std::string ID;
    util::Time CreatedAt;
    std::string CustomerName;
    std::string IntendedProduct;
    std::string Version;
    std::string Description;
    std::string Solution;
    std::string Type;
    std::string Module;
    std::string StatusProgress;
    std::string Reporter;

    friend bool operator==(const Customer&, const Customer&) = default;
};

struct CreateCustomerRequest {
    std::string CustomerName;
    std::string IntendedProduct;
};

// Each field is absent (leave the stored value) or a text that replaces it,
// the empty text included.
struct UpdateCustomerRequest {
    std::optional<std::string> CustomerName;
    std::optional<std::string> IntendedProduct;
    std::optional<std::string> Version;
    std::optional<std::string> Description;
    std::optional<std::string> Solution;
    std::optional<std::string> Type;
    std::optional<std::string> Module;
    std::optional<std::string> StatusProgress;
    std::optional<std::string> Reporter;
};

}  // namespace models
