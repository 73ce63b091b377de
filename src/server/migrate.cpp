/*
 * Runs the copy as a straight sequence: check the path, read the records through the file store,
 * then hand them to the database store. The first step that fails reports to stderr and returns 1.
 */
#include "server/migrate.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstdio>
#include <string>
#include <vector>

#include "storage/customer_storage.h"
#include "storage/pg_customer_storage.h"

namespace server {

int runMigrate(const MigrateCommand& command) {
    auto report = [](const std::string& line) { std::fprintf(stderr, "migrate: %s\n", line.c_str()); };
    struct stat st {};
    if (::stat(command.from.c_str(), &st) != 0) {
        report(util::fsError("open", command.from, errno).message);
        return 1;
    }
    // The file store reads the file as the service would serve it.
    storage::StoreOptions options;
    // The file is read once, so there are no later changes to watch for.
    options.watchFile = false;
    auto file = storage::NewCustomerStorage(command.from, options);
    auto records = file->GetAllCustomers();
    if (!records) {
        report(records.error().message);
        return 1;
    }
    const std::vector<models::Customer> list((*records)->begin(), (*records)->end());
    storage::PgCustomerStorage database(command.database);
    auto copied = database.CopyRecords(list);
    if (!copied) {
        report(copied.error().message);
        return 1;
    }
    // The counts differ after a repeated run: with 4 of 10 records already copied, it prints 6 of
    // 10.
    std::printf("Copied %lld of %zu records\n", static_cast<long long>(*copied), list.size());
    return 0;
}

}  // namespace server
