// How fast the JSON reader decodes a whole data file: the rate the store's
// load is held against; and the store's load of the same text beside it. Reads the file named by CS_BENCH_DATA_FILE (as
// bench/memory_load.sh does, so both sides of the ratio see the same
// bytes); without it, a small document of generated records.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "models/customer_json.h"
#include "storage/document.h"

namespace {

std::string generatedDocument() {
    std::vector<models::Customer> customers(20000);
    for (std::size_t i = 0; i < customers.size(); ++i) {
        models::Customer& c = customers[i];
        c.ID = std::to_string(0x40000000u + i);
        c.CreatedAt.unixSeconds = 1700000000 + static_cast<std::int64_t>(i);
        c.CustomerName = "Customer " + std::to_string(i) + " GmbH & Co. KG";
        c.IntendedProduct = "Product line " + std::to_string(i % 17);
        c.Description = "Needs a <bulk> export of the quarterly figures, record " + std::to_string(i);
        c.Solution = "Configured the export job and verified the output with the customer's team";
        c.Type = "Support";
        c.Module = "Reporting";
        c.StatusProgress = "In progress";
        c.Reporter = "Agent " + std::to_string(i % 40);
    }
    return *models::encodeCustomerFile(customers);
}

const std::string& document() {
    static const std::string doc = [] {
        if (const char* path = std::getenv("CS_BENCH_DATA_FILE")) {
            std::ifstream in(path, std::ios::binary);
            std::ostringstream text;
            text << in.rdbuf();
            return text.str();
        }
        return generatedDocument();
    }();
    return doc;
}

void BM_DecodeDataFile(benchmark::State& state) {
    const std::string& doc = document();
    for (auto _ : state) {
        auto list = models::decodeCustomerFile(doc);
        if (!list) state.SkipWithError(list.error().message.c_str());
        benchmark::DoNotOptimize(list);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_DecodeDataFile)->Unit(benchmark::kMillisecond);

// The store's document of the same text: records as views of their
// elements, the layout checked (the text is copied in, as a read hands it
// over).
void BM_LoadDataFile(benchmark::State& state) {
    const std::string& doc = document();
    for (auto _ : state) {
        auto loaded = storage::Document::ofFileText(doc);
        if (!loaded) state.SkipWithError(loaded.error().message.c_str());
        if (loaded && !(*loaded)->layoutKnown()) state.SkipWithError("the text is not in the store's layout");
        benchmark::DoNotOptimize(loaded);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
}
BENCHMARK(BM_LoadDataFile)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
