// The import operation end to end below the socket: multipart parsing, CSV
// reading, row building, the duplicate test and one save, for a 10,000-row
// upload into an empty store and into a store of 100,000 records.
#include <benchmark/benchmark.h>
#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "handlers/customer_handler.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "models/customer_json.h"
#include "models/record_rules.h"
#include "storage/customer_storage.h"

namespace {

namespace fs = std::filesystem;

// Times one call of ImportCustomers on an upload held in memory. csvUpload builds the request body
// once; before each pass, with the clock stopped, the data file is put back to its starting state
// and a new handler is made over it. The timed part is building the request objects and the call
// itself. This boundary goes into both the body and the Content-Type header, and the two must
// agree for the parts to be found.
const std::string kBoundary = "benchBoundary7MA4YWxkTrZu0gW";

// The description holds a comma and so stands in quotes. The row number in the name and the
// description makes each row distinct: row 15 has "Import customer 15 AG", "Product 2" and version
// 2.1.
std::string csvUpload(int rows) {
    std::string csv = "Customer,Product,Version,Description,Solution,Type,Module,Status,Reporter\n";
    for (int i = 0; i < rows; ++i) {
        csv += "Import customer " + std::to_string(i) + " AG,Product " + std::to_string(i % 13) + ",2." +
               std::to_string(i % 7) +
               ",\"Wants the nightly export split by region, with totals per quarter (row " + std::to_string(i) +
               ")\",Set up the regional export and checked the totals with the customer,Support,Reporting,Open,"
               "Agent " +
               std::to_string(i % 40) + "\n";
    }
    // The line break before the closing boundary belongs to the delimiter, not to the CSV, whose
    // last row has its own line feed.
    return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"rows.csv\"\r\n" +
           "Content-Type: text/csv\r\n\r\n" + csv + "\r\n--" + kBoundary + "--\r\n";
}

void writeStore(const fs::path& file, int records) {
    std::vector<models::Customer> list(static_cast<std::size_t>(records));
    for (int i = 0; i < records; ++i) {
        auto& c = list[static_cast<std::size_t>(i)];
        c.ID = models::generateUUID();
        c.CreatedAt = util::Time{1760000000 + i, 123456789, 3600};
        // Uploaded names begin with "Import customer", so no row shares its customer name with a
        // stored record.
        c.CustomerName = "Stored customer " + std::to_string(i) + " GmbH & Co. KG";
        c.IntendedProduct = "Product " + std::to_string(i % 17);
        c.Version = "1." + std::to_string(i % 9);
        c.Description = "Needs a bulk export of the quarterly figures with attachments, case " + std::to_string(i);
        c.Solution = "Configured the export job and verified the output with the customer's team";
        c.Type = "Support";
        c.Module = "Reporting";
        c.StatusProgress = "In progress";
        c.Reporter = "Agent " + std::to_string(i % 40);
    }
    fs::create_directories(file.parent_path());
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a handler is built over it.
    std::ofstream(file, std::ios::binary) << models::encodeCustomerFile(list).value();
}

void BM_ImportCsv(benchmark::State& state) {
    const int stored = static_cast<int>(state.range(0));
    const int rows = static_cast<int>(state.range(1));
    std::string body = csvUpload(rows);
    std::string tmpl = (fs::temp_directory_path() / "cs-import-bench-XXXXXX").string();
    // mkdtemp writes the final name over the X's, hence the writable string.
    fs::path dir = ::mkdtemp(tmpl.data());
    fs::path file = dir / "data" / "customers.json";

    for (auto _ : state) {
        state.PauseTiming();
        if (stored > 0) {
            // Written again for each pass, because the previous import has changed the file.
            writeStore(file, stored);
        } else {
            // Removing a file that does not exist is no error, which covers the first pass.
            fs::remove(file);
        }
        auto handler = handlers::NewCustomerHandler(storage::NewCustomerStorage(file.string()));
        state.ResumeTiming();

        // A new reader starts again at the first byte of the body. The request holds only a
        // pointer to it, so it must outlive the call.
        http::StringBodyReader reader(body);
        http::Request request;
        request.method = "POST";
        request.path = "/api/customers/import";
        request.headers.set("Content-Type", "multipart/form-data; boundary=" + kBoundary);
        request.body = &reader;
        http::ResponseWriter writer;
        handler->ImportCustomers(writer, request);
        if (writer.status() != 200) state.SkipWithError(writer.body().c_str());
    }
    // This counter kind multiplies by the iterations and divides by the time: 10,000 rows at 50 ms
    // a pass show as 200,000 rows/s.
    state.counters["rows/s"] = benchmark::Counter(static_cast<double>(rows), benchmark::Counter::kIsIterationInvariantRate);
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(body.size()));
    fs::remove_all(dir);
}

// Each pair is the number of stored records, then the number of uploaded rows.
BENCHMARK(BM_ImportCsv)->Args({0, 10000})->Args({100000, 10000})->Unit(benchmark::kMillisecond)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
