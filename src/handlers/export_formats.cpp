/*
 * Builds the export header once, on first use, from the text fields' own table.
 */
#include "handlers/export_formats.h"

#include "models/customer_fields.h"

namespace handlers {

const std::array<std::string_view, 11>& exportColumns() {
    static const std::array<std::string_view, 11> columns = [] {
        std::array<std::string_view, 11> names{};
        for (std::size_t i = 0; i < models::kTextFields.size(); ++i) names[i] = models::kTextFields[i].key;
        // The workbook writer puts the ID and time at these same indexes.
        names[9] = "id";
        names[10] = "createdAt";
        return names;
    }();
    return columns;
}

}  // namespace handlers
