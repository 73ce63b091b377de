#pragma once
// The nine text fields a client sets, listed once: their JSON keys, the
// Customer member each fills and the update request member that changes it.
// The JSON forms, the import's column order and the duplicate test all walk
// this table, so a new field is added here and nowhere else.
#include <array>
#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "models/customer.h"

namespace models {

struct TextField {
    std::string_view key;  // JSON key
    std::string Customer::*member;
    std::optional<std::string> UpdateCustomerRequest::*update;
};

// In the order of the record's JSON form (after "id" and "createdAt") and
// of an import's columns.
inline constexpr std::array<TextField, 9> kTextFields{{
    {"customerName", &Customer::CustomerName, &UpdateCustomerRequest::CustomerName},
    {"intendedProduct", &Customer::IntendedProduct, &UpdateCustomerRequest::IntendedProduct},
    {"version", &Customer::Version, &UpdateCustomerRequest::Version},
    {"description", &Customer::Description, &UpdateCustomerRequest::Description},
    {"solution", &Customer::Solution, &UpdateCustomerRequest::Solution},
    {"type", &Customer::Type, &UpdateCustomerRequest::Type},
    {"module", &Customer::Module, &UpdateCustomerRequest::Module},
    {"statusProgress", &Customer::StatusProgress, &UpdateCustomerRequest::StatusProgress},
    {"reporter", &Customer::Reporter, &UpdateCustomerRequest::Reporter},
}};

// Whether a and b hold the same nine texts (id and creation time aside):
// such records are duplicates to an import.
inline bool sameTexts(const Customer& a, const Customer& b) {
    for (const TextField& f : kTextFields) {
        if (a.*f.member != b.*f.member) return false;
    }
    return true;
}

// A hash of the nine texts that agrees with sameTexts; each text is hashed
// on its own, so where one ends counts ("ab","c" differs from "a","bc").
inline std::size_t hashTexts(const Customer& c) {
    std::size_t h = 0;
    for (const TextField& f : kTextFields) {
        h ^= std::hash<std::string_view>{}(c.*f.member) + 0x9e3779b97f4a7c15ULL + (h << 6) + (h >> 2);
    }
    return h;
}

// The bytes of text a record holds (id included), to size buffers.
inline std::size_t textBytes(const Customer& c) {
    std::size_t n = c.ID.size();
    for (const TextField& f : kTextFields) n += (c.*f.member).size();
    return n;
}

}  // namespace models
