#pragma once
// The import's dry run shaped as its reply body: the counts the import
// would give, the header row's first nine cells and the first rows as they
// would be stored. Pure; thread-safe.
#include <cstddef>
#include <span>
#include <string>

#include "models/import_rows.h"
#include "storage/customer_storage.h"

namespace imports {

// Rows of the upload the preview shows.
inline constexpr std::size_t kPreviewRows = 20;

// {"duplicateCount":M,"header":[...],"importedCount":N,"message":"...","rows":[{...},...]}
// followed by nothing; rows holds at most kPreviewRows records, each with
// the nine text fields in field order.
std::string previewBody(const storage::ImportResult& counts, std::span<const std::string> header,
                        const models::ImportRows& rows);

}  // namespace imports
