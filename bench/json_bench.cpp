// Data-file decode and encode throughput for realistic customer records
// (about 450 bytes each in the file's layout).
#include <benchmark/benchmark.h>

#include <array>
#include <random>
#include <string>
#include <vector>

#include "models/customer_json.h"

namespace {

// Times turning customer records into JSON and back: the whole data file both ways, records one by
// one in compact form, and a single update request. The record lists come from a generator with a
// fixed seed, so a given size yields the same records in every run. Decoding gets its input by
// encoding such a list before the loop, so it measures the layout the encoder writes. Byte rates
// count JSON text, not the size of the records in memory.
std::vector<models::Customer> makeCustomers(std::size_t n) {
    // The samples mix plain ASCII with umlauts of two bytes, ampersands, angle brackets and
    // quotes, so the encoder's and decoder's handling of special characters is part of the
    // measurement.
    static constexpr std::array<std::string_view, 8> kNames = {
        "Acme Industries GmbH", "Northwind Traders", "Globex Corporation", "Müller & Söhne KG",
        "Initech Software", "Umbrella Logistics", "Stark Engineering", "Wayne Enterprises"};
    static constexpr std::array<std::string_view, 5> kProducts = {"ERP Suite", "CRM Cloud", "Data Hub <Pro>",
                                                                  "Mobile App", "Analytics"};
    static constexpr std::array<std::string_view, 6> kWords = {
        "customer", "reports", "that", "the export", "fails after", "upgrading, \"see\" log;"};
    // The standard fixes this engine's output for a seed, and the draws are reduced with % rather
    // than by a library distribution, whose results may differ between implementations.
    std::mt19937 rng(42);
    std::vector<models::Customer> out;
    out.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        models::Customer c;
        static constexpr char kHex[] = "0123456789abcdef";
        // Draws are taken in a fixed order, so one more or one less here changes all the random
        // values after it.
        for (int k = 0; k < 32; ++k) c.ID += kHex[rng() % 16];
        c.CreatedAt.unixSeconds = 1700000000 + static_cast<std::int64_t>(i) * 37;
        c.CreatedAt.nanos = static_cast<std::int32_t>(rng() % 1000000000);
        c.CreatedAt.offsetSeconds = 3600;
        c.CustomerName = kNames[rng() % kNames.size()];
        c.IntendedProduct = kProducts[rng() % kProducts.size()];
        c.Version = "v" + std::to_string(rng() % 10) + "." + std::to_string(rng() % 20);
        // Whole words are added until 25 bytes are reached, so the length varies: the longest word
        // with its blank takes 22 bytes, which gives 25 to 46.
        while (c.Description.size() < 25) {
            c.Description += kWords[rng() % kWords.size()];
            c.Description += ' ';
        }
        // JSON does not allow a raw line feed in a string, so every record has at least one escape
        // to write and to read.
        c.Description += "\nSteps attached.";
        while (c.Solution.size() < 15) {
            c.Solution += kWords[rng() % kWords.size()];
            c.Solution += ' ';
        }
        c.Type = i % 3 == 0 ? "Bug" : "Feature request";
        c.Module = "Billing & Invoices";
        c.StatusProgress = i % 2 == 0 ? "In progress" : "Closed";
        c.Reporter = "Jürgen Schmidt";
        out.push_back(std::move(c));
    }
    return out;
}

void BM_DecodeFile(benchmark::State& state) {
    const auto customers = makeCustomers(static_cast<std::size_t>(state.range(0)));
    const std::string doc = *models::encodeCustomerFile(customers);
    for (auto _ : state) {
        auto list = models::decodeCustomerFile(doc);
        benchmark::DoNotOptimize(list);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * doc.size()));
    state.counters["bytes/record"] = static_cast<double>(doc.size()) / static_cast<double>(customers.size());
}
BENCHMARK(BM_DecodeFile)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_EncodeFile(benchmark::State& state) {
    const auto customers = makeCustomers(static_cast<std::size_t>(state.range(0)));
    std::size_t size = 0;
    for (auto _ : state) {
        auto doc = models::encodeCustomerFile(customers);
        // The list does not change between passes, so the length of the last document stands for
        // each of them.
        size = doc->size();
        benchmark::DoNotOptimize(doc);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * size));
}
BENCHMARK(BM_EncodeFile)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_EncodeCompact(benchmark::State& state) {
    const auto customers = makeCustomers(static_cast<std::size_t>(state.range(0)));
    std::string out;
    for (auto _ : state) {
        // Clearing normally keeps the capacity, so later passes write into memory already
        // allocated, whereas BM_EncodeFile receives a new document every time.
        out.clear();
        for (const auto& c : customers) (void)models::appendCustomerCompact(out, c);
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * out.size()));
}
BENCHMARK(BM_EncodeCompact)->Arg(10000)->Unit(benchmark::kMillisecond);

void BM_DecodeUpdateRequest(benchmark::State& state) {
    // Three fields are set, one is an explicit null and the rest are absent, so the decoder meets
    // all three cases.
    const std::string body =
        R"({"customerName":"Acme Industries","version":"2.1","description":"Export fails after upgrade","type":null})";
    for (auto _ : state) {
        auto r = models::decodeUpdateRequest(body);
        benchmark::DoNotOptimize(r);
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * body.size()));
}
BENCHMARK(BM_DecodeUpdateRequest);

}  // namespace

BENCHMARK_MAIN();
