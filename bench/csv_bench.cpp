// CSV reader throughput on an import-sized file.
#include <benchmark/benchmark.h>

#include <string>

#include "csv/reader.h"

namespace {

// 10,000 rows of 9 columns, about 450 bytes each, some fields quoted.
std::string makeCsv() {
    std::string text = "customerName,intendedProduct,version,description,solution,type,module,statusProgress,reporter\r\n";
    for (int i = 0; i < 10'000; ++i) {
        std::string n = std::to_string(i);
        text += "Customer " + n + ",Product Suite Enterprise,v" + n + ".2.1,";
        // Commas inside the quotes belong to the field, and each doubled quote stands for one
        // literal quote, so the reader has to unescape this field.
        text += "\"Login fails after upgrade, the \"\"remember me\"\" box is ignored and the session ends after a "
                "minute; affects all users of tenant " + n + "\",";
        // The quoted line break makes each row span two physical lines: the text has 20,001 CRLFs
        // but only 10,001 records.
        text += "\"Cleared the token cache and re-issued the signing key.\r\nVerified with the customer on the "
                "next business day, no further reports\",";
        text += "Incident,Authentication and single sign-on module,In progress / waiting for feedback,";
        text += "Support engineer number " + n + " (second line team)\r\n";
    }
    return text;
}

void BM_CsvReadAll(benchmark::State& state) {
    // Built once before the loop, so the timing covers parsing alone.
    const std::string text = makeCsv();
    for (auto _ : state) {
        auto records = csv::readAll(text);
        // The header counts as a record: 1 + 10,000 rows. The result is tested before it is
        // dereferenced.
        if (!records || records->size() != 10'001) state.SkipWithError("parse failed");
        benchmark::DoNotOptimize(records);
    }
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * static_cast<int64_t>(text.size()));
    // An average over all records, the short header included.
    state.counters["bytes_per_row"] = static_cast<double>(text.size()) / 10'001.0;
}
BENCHMARK(BM_CsvReadAll)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
