// The list's sorting and counting over 100,000 records in-process, at rest
// and right after one change: the step from one snapshot's index to the
// next (record created at the end, changed or removed in the middle, each
// with a value no record had) followed by the request, against the same
// request on an index made afresh (what a change cost when every snapshot
// had its own index). The change's new record list is made outside the
// timing, as the store makes it.
#include <benchmark/benchmark.h>

#include <memory>
#include <string>
#include <vector>

#include "find/finder.h"

namespace {

using Entries = std::vector<storage::StoredCustomerPtr>;

constexpr int kRecords = 100'000;

storage::StoredCustomerPtr makeRecord(int i) {
    static const char* const kNames[] = {"Müller", "Schmidt", "Dupont", "Rossi", "García", "Nowak", "Svensson", "Öztürk"};
    static const char* const kTypes[] = {"Bug", "Feature", "Support", "Question", "Task"};
    static const char* const kModules[] = {"Reporting", "Billing", "Auth", "Inventory", "Export", "Mobile", "Admin"};
    auto e = std::make_shared<storage::StoredCustomer>();
    models::Customer& c = e->customer();
    c.CustomerName = std::string(kNames[i % 8]) + " & Partner " + std::to_string(i);
    c.Type = kTypes[i % 5];
    c.Module = kModules[(i * 3) % 7];
    c.StatusProgress = i % 4 ? "Open" : "Done";
    c.Reporter = "Agent " + std::to_string(i % 40);
    c.Description = "export report number " + std::to_string(i * 7919 % 100'003);
    c.CreatedAt.unixSeconds = 1'770'000'000 + (i * 37) % 2'000'000;
    return e;
}

const Entries& baseEntries() {
    static const Entries entries = [] {
        Entries es;
        es.reserve(kRecords + 1);
        for (int i = 0; i < kRecords; ++i) es.push_back(makeRecord(i));
        return es;
    }();
    return entries;
}

storage::CustomerList listOf(Entries entries) { return std::make_shared<const storage::CustomerRecords>(std::move(entries)); }

const char* const kQueries[] = {"sort=customerName", "sort=-createdAt,reporter", "facets=type,module,statusProgress,reporter"};

find::FindRequest requestOf(int which) { return *find::parseFindRequest(kQueries[which]); }

// The request on a snapshot whose index is worked out and warm.
void BM_AtRest(benchmark::State& state) {
    find::Finder finder;
    auto list = listOf(baseEntries());
    const auto request = requestOf(static_cast<int>(state.range(0)));
    finder.select(list, request);
    for (auto _ : state) benchmark::DoNotOptimize(finder.select(list, request));
    state.SetLabel(kQueries[state.range(0)]);
}
BENCHMARK(BM_AtRest)->DenseRange(0, 2)->Unit(benchmark::kMillisecond);

// One change, then the request: the index step and the request timed together.
void BM_AfterChange(benchmark::State& state) {
    find::Finder finder;
    Entries entries = baseEntries();
    const auto request = requestOf(static_cast<int>(state.range(0)));
    const auto change = state.range(1);
    finder.select(listOf(entries), request);
    int n = 0;
    for (auto _ : state) {
        state.PauseTiming();
        ++n;
        const std::size_t middle = entries.size() / 2 + static_cast<std::size_t>(n % 1000);
        if (change == 0) {
            entries.push_back(makeRecord(kRecords + n));
        } else if (change == 1) {
            auto e = std::make_shared<storage::StoredCustomer>();
            e->customer() = entries[middle]->customer();
            e->customer().CustomerName = "Renamed " + std::to_string(n);
            e->customer().Reporter = "New agent " + std::to_string(n);
            entries[middle] = std::move(e);
        } else {
            entries.erase(entries.begin() + static_cast<std::ptrdiff_t>(middle));
            entries.push_back(makeRecord(kRecords + n));  // keeps the count
        }
        auto list = listOf(entries);
        state.ResumeTiming();
        benchmark::DoNotOptimize(finder.select(list, request));
    }
    static const char* const kChanges[] = {"after a creation", "after an update", "after a removal and a creation"};
    state.SetLabel(std::string(kQueries[state.range(0)]) + ", " + kChanges[change]);
}
BENCHMARK(BM_AfterChange)->ArgsProduct({{0, 1, 2}, {0, 1, 2}})->Unit(benchmark::kMillisecond);

// The request on an index made afresh for the snapshot.
void BM_FreshIndex(benchmark::State& state) {
    auto list = listOf(baseEntries());
    const auto request = requestOf(static_cast<int>(state.range(0)));
    for (auto _ : state) {
        find::Finder finder;
        benchmark::DoNotOptimize(finder.select(list, request));
    }
    state.SetLabel(kQueries[state.range(0)]);
}
BENCHMARK(BM_FreshIndex)->DenseRange(0, 2)->Unit(benchmark::kMillisecond)->Iterations(3);

// Records shaped as the load benchmark's (bench/find_data.py): a text of
// sixty words from a small vocabulary cut into description and solution,
// about 540 bytes of searchable text each.
const Entries& textEntries() {
    static const Entries entries = [] {
        static const char* const kWords[] = {
            "account", "invoice", "report", "quarterly", "figures", "attachment", "module", "release", "server",
            "client", "portal", "login", "password", "reset", "timeout", "slow", "error", "warning", "crash",
            "update", "install", "upgrade", "licence", "customer", "order", "shipment", "warehouse", "stock",
            "price", "discount", "tax", "currency", "language", "translation", "printer", "label", "barcode",
            "scanner", "mobile", "tablet", "browser", "cache", "session", "token", "database", "backup",
            "restore", "archive", "schedule", "meeting", "training", "manual", "document", "template",
            "signature", "approval", "workflow", "ticket", "priority"};
        std::uint64_t random = 7;
        auto next = [&] {
            random = random * 6364136223846793005ULL + 1442695040888963407ULL;
            return random >> 33;
        };
        Entries es;
        es.reserve(kRecords);
        for (int i = 0; i < kRecords; ++i) {
            auto e = std::const_pointer_cast<storage::StoredCustomer>(makeRecord(i));
            std::string text;
            for (int w = 0; w < 60; ++w) text.append(w ? " " : "").append(kWords[next() % std::size(kWords)]);
            if (i % 25) text += " export";
            models::Customer& c = e->customer();
            c.IntendedProduct = "Product line " + std::to_string(i % 17);
            c.Version = std::to_string(i % 5) + "." + std::to_string(i % 11) + "." + std::to_string(i % 23);
            c.Description = text.substr(0, text.size() * 2 / 3);
            c.Solution = text.substr(text.size() * 2 / 3);
            es.push_back(std::move(e));
        }
        return es;
    }();
    return entries;
}

// Bytes of the index (its own allocations, by its accounting) with the
// fields of every query worked out, beside the text it indexes: over the
// short records above (0) and the load benchmark's long ones (1).
void BM_IndexMemory(benchmark::State& state) {
    find::Finder finder;
    auto list = listOf(state.range(0) ? textEntries() : baseEntries());
    for (int q = 0; q < 3; ++q) finder.select(list, requestOf(q));
    auto index = finder.indexFor(list);
    for (auto _ : state) benchmark::DoNotOptimize(index->memoryBytes());
    state.counters["index_MB"] = static_cast<double>(index->memoryBytes()) / 1e6;
    state.counters["text_MB"] = static_cast<double>(index->textBytes()) / 1e6;
    state.SetLabel(state.range(0) ? "long texts" : "short texts");
}
BENCHMARK(BM_IndexMemory)->DenseRange(0, 1)->Iterations(1);

// A search for a term found in no record, one found in a few (one in
// several thousand) and one found in about 96% of them, over the long
// records: the matching positions, as the list route works them out.
void BM_Search(benchmark::State& state) {
    static const char* const kTerms[] = {"q=xylophone", "q=4242", "q=export"};
    find::Finder finder;
    auto list = listOf(textEntries());
    const auto request = *find::parseFindRequest(kTerms[state.range(0)]);
    finder.select(list, request);
    std::size_t matches = 0;
    for (auto _ : state) matches = finder.select(list, request).positions.size();
    state.counters["matches"] = static_cast<double>(matches);
    state.SetLabel(kTerms[state.range(0)]);
}
BENCHMARK(BM_Search)->DenseRange(0, 2)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
