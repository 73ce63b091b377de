#pragma once
// `customer-service migrate`: copies a data file's records into a database.
#include "server/arguments.h"

namespace server {

// Reads the data file (a missing file is an error here, not an empty list)
// and copies its records, in file order and as they are, into the database
// in one transaction; records already copied by an earlier run are not
// copied again. Reports on standard output ("Copied N of M records") or
// the failure on standard error. Returns the exit status: 0 or 1.
int runMigrate(const MigrateCommand& command);

}  // namespace server
