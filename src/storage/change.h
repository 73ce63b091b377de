#pragma once
// One change of the store as it waits in the queue, and once applied, its
// outcome. The caller who made it owns it and waits on the queue until a
// committer marks it done; meanwhile only the committer touches it.
#include <optional>
#include <string>
#include <vector>

#include "models/customer.h"
#include "models/import_rows.h"
#include "storage/customer_records.h"
#include "storage/customer_storage.h"
#include "util/error.h"

namespace storage {

struct Change {
    enum class Kind { Create, Update, Delete, Import };
    explicit Change(Kind k) : kind(k) {}

    Kind kind;
    models::Customer customer;               // Create
    std::string id;                          // Update, Delete
    models::UpdateCustomerRequest updates;   // Update
    models::ImportRows rows;                 // Import

    // What one application made, kept for the next one when the batch is
    // applied again to a file edited during its save: identifiers and
    // times given, records encoded. A record that could not be written
    // fails its change on every application.
    StoredCustomerPtr entry;                 // Create
    std::vector<StoredCustomerPtr> made;     // Import: by row, once encoded
    std::optional<util::Error> ownFailure;   // Create, Import

    util::Status status;                     // every kind but Import
    ImportResult imported;                   // Import
    std::optional<ImportFailure> importFailure;
    bool held = false;  // its outcome rests on the batch's save
    bool done = false;  // set by the committer, under the queue's lock

    // Forgets the outcome of an earlier application.
    void reset() {
        status = {};
        imported = {};
        importFailure.reset();
        held = false;
    }

    void fail(ImportFailure::Stage stage, const util::Error& error) {
        if (kind == Kind::Import) {
            importFailure = ImportFailure{stage, error};
        } else {
            status = std::unexpected(error);
        }
    }
};

}  // namespace storage
