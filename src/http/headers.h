#pragma once
// Header fields in arrival (or insertion) order; names compare without
// regard to letter case.
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "util/ascii.h"

namespace http {

class Headers {
public:
    // First value of name, if any.
    std::optional<std::string_view> get(std::string_view name) const;
    bool has(std::string_view name) const { return get(name).has_value(); }
    // Replaces every field of that name with one field (at the place of the
    // first one, or at the end when there was none).
    void set(std::string_view name, std::string_view value);
    void add(std::string_view name, std::string_view value);
    void remove(std::string_view name);
    void clear() { fields_.clear(); }
    void reserve(std::size_t n) { fields_.reserve(n); }
    bool empty() const { return fields_.empty(); }

    const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

private:
    std::vector<std::pair<std::string, std::string>> fields_;
};

// Field names compare this way.
using util::equalsIgnoreCase;

// Whether a comma-separated header value holds token (any letter case),
// e.g. hasToken("keep-alive, Upgrade", "upgrade").
bool hasToken(std::string_view list, std::string_view token);

}  // namespace http
