#pragma once
// A record made from a fuzzer's input, for targets that check how records
// are written: its texts are the input split at zero bytes (the identifier
// first, then the nine texts in order), its creation time a function of the
// input's size that reaches negative and odd zone offsets.
#include <cstdint>
#include <string>
#include <string_view>

#include "models/customer.h"
#include "models/customer_fields.h"

inline models::Customer recordFromInput(std::string_view input) {
    models::Customer c;
    const std::size_t size = input.size();
    c.CreatedAt = {static_cast<std::int64_t>(size) * 7919 - 4000000, static_cast<std::int32_t>(size % 1000) * 1000,
                   static_cast<std::int32_t>(size % 97) * 60 - 2880};
    std::size_t at = 0;
    for (std::size_t field = 0; field <= models::kTextFields.size() && at <= input.size(); ++field) {
        std::size_t end = input.find('\0', at);
        if (end == std::string_view::npos) end = input.size();
        std::string& text = field == 0 ? c.ID : c.*models::kTextFields[field - 1].member;
        text = input.substr(at, end - at);
        at = end + 1;
    }
    return c;
}
