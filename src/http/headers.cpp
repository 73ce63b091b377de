/*
 * Keeps header fields in one vector and finds them by a linear scan that ignores letter case, so a
 * name may occur several times and the remaining fields keep their order. A separate helper
 * searches a comma-separated value item by item.
 */
#include "http/headers.h"

#include <algorithm>

namespace http {

std::optional<std::string_view> Headers::get(std::string_view name) const {
    for (const auto& [n, v] : fields_) {
        // The view points into the stored string, so changing or removing that field can leave it
        // dangling.
        if (equalsIgnoreCase(n, name)) return std::string_view(v);
    }
    return std::nullopt;
}

void Headers::set(std::string_view name, std::string_view value) {
    auto first = std::find_if(fields_.begin(), fields_.end(),
                              [&](const auto& f) { return equalsIgnoreCase(f.first, name); });
    if (first == fields_.end()) {
        fields_.emplace_back(name, value);
        return;
    }
    first->second.assign(value);
    // Later duplicates go; the first keeps its place in the order.
    auto rest = std::remove_if(first + 1, fields_.end(), [&](const auto& f) { return equalsIgnoreCase(f.first, name); });
    // remove_if only moves the kept fields forward; without erase the leftover tail would stay in
    // the list.
    fields_.erase(rest, fields_.end());
}

void Headers::add(std::string_view name, std::string_view value) { fields_.emplace_back(name, value); }

void Headers::remove(std::string_view name) {
    auto rest = std::remove_if(fields_.begin(), fields_.end(), [&](const auto& f) { return equalsIgnoreCase(f.first, name); });
    fields_.erase(rest, fields_.end());
}

bool hasToken(std::string_view list, std::string_view token) {
    std::size_t pos = 0;
    while (pos <= list.size()) {
        std::size_t comma = list.find(',', pos);
        // The last item has no comma and ends with the list; pos then becomes size + 1, which ends
        // the loop.
        if (comma == std::string_view::npos) comma = list.size();
        std::string_view item = list.substr(pos, comma - pos);
        while (!item.empty() && (item.front() == ' ' || item.front() == '\t')) item.remove_prefix(1);
        while (!item.empty() && (item.back() == ' ' || item.back() == '\t')) item.remove_suffix(1);
        if (equalsIgnoreCase(item, token)) return true;
        pos = comma + 1;
    }
    return false;
}

}  // namespace http
