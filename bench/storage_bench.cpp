// Store operations against data files of 1,000 / 10,000 / 100,000 records
// of about 450 bytes, for a file the store wrote itself (unchanged between
// calls) and for one rewritten from outside with one byte changed before
// every call. The read baseline is the cost of reading the file's bytes.
// The concurrent benchmarks run 32 callers changing records at once, each
// change on disk before its call returns; changes_per_s is the rate of
// acknowledged changes.
#include <benchmark/benchmark.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <atomic>
#include <chrono>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "models/customer_json.h"
#include "storage/file_customer_storage.h"
#include "util/file_read.h"
#include "util/file_replacement.h"

namespace fs = std::filesystem;
using models::Customer;

namespace {

// Times the file store's calls, with the plain cost of reading or decoding the file beside them.
// Every store lives in its own directory under one temporary root; makeStore writes the encoded
// records there and opens a store over them. Single-caller operations go through runOp, which
// loads the store first and can have an OutsideEditor change the file between calls. Records are
// computed from their index, so a benchmark can work out a stored record's ID without asking the
// store. A store call that fails aborts the program, so a failure is not timed as a quick success.
class TempRoot {
public:
    TempRoot() {
        // mkdtemp replaces the X's in place, so the pattern must be a writable string.
        std::string pattern = (fs::temp_directory_path() / "storage_bench.XXXXXX").string();
        if (::mkdtemp(pattern.data()) == nullptr) std::abort();
        root_ = pattern;
    }
    ~TempRoot() {
        std::error_code ec;
        // The overload with an error code, so that a failed clean-up does not throw out of a
        // destructor.
        fs::remove_all(root_, ec);
    }
    std::string fresh(const std::string& name) {
        // The counter keeps the directories apart when a benchmark function runs more than once
        // under the same name: "read-0", then "read-1".
        const fs::path dir = root_ / (name + "-" + std::to_string(counter_++));
        fs::create_directories(dir);
        return (dir / "customers.json").string();
    }

private:
    fs::path root_;
    int counter_ = 0;
};

TempRoot& temp() {
    // Made on first use and destroyed at normal program exit, so the directories last as long as
    // any benchmark may need them.
    static TempRoot root;
    return root;
}

Customer makeRecord(std::size_t i) {
    Customer c;
    char id[33];
    // Padded to 32 hex digits, which with the closing null fills the buffer. Index 0 gives 1 and
    // index 1 gives 9e3779b2, each behind zeros. With a 64-bit size_t the products for the indexes
    // used here do not wrap, so no two are equal.
    std::snprintf(id, sizeof id, "%032zx", i * 2654435761u + 1);
    c.ID = id;
    // The nanoseconds step through whole milliseconds from 0 to 999, so they stay below one
    // second.
    c.CreatedAt = util::Time{1700000000 + static_cast<std::int64_t>(i), static_cast<std::int32_t>(i % 1000) * 1000000,
                             3600};
    const std::string n = std::to_string(i);
    c.CustomerName = "Customer " + n + " Ltd";
    c.IntendedProduct = "Product Suite";
    c.Version = "4.2." + n;
    // OutsideEditor looks for "Request 0:" in the file, so this wording and its search text must
    // change together.
    c.Description = "Request " + n + ": quarterly report export fails for two regions";
    c.Solution = "Patch 4.2.1, rebuild index";
    c.Type = "Support";
    c.Module = "Reporting";
    c.StatusProgress = "In progress";
    c.Reporter = "alex.smith";
    return c;
}

// Builds the list for a size once and keeps it, since several benchmarks use the same sizes.
// Adding another size to a map leaves earlier entries in place, so references handed out stay
// valid.
const std::vector<Customer>& records(std::size_t n) {
    static std::map<std::size_t, std::vector<Customer>> cache;
    auto& list = cache[n];
    if (list.empty()) {
        list.reserve(n);
        for (std::size_t i = 0; i < n; ++i) list.push_back(makeRecord(i));
    }
    return list;
}

// A store over a fresh file holding n records in the store's own layout.
std::unique_ptr<storage::FileCustomerStorage> makeStore(const std::string& name, std::size_t n) {
    const std::string path = temp().fresh(name);
    auto bytes = models::encodeCustomerFile(records(n));
    if (!bytes || !util::replaceFile(path, *bytes, 0644)) std::abort();
    return std::make_unique<storage::FileCustomerStorage>(path);
}

std::string slurp(const std::string& path) {
    auto bytes = util::readFile(path);
    if (!bytes) std::abort();
    return std::move(*bytes);
}

// Rewrites the file from outside with one byte of the first record's
// description toggled: same size, different content.
class OutsideEditor {
public:
    explicit OutsideEditor(const std::string& path) : path_(path) {
        // Eight is the length of "Request ", so the offset points at the digit 0. It is found once
        // and reused, which is right as long as nothing ahead of it in the file changes length.
        at_ = slurp(path).find("Request 0:") + 8;
    }
    void edit() {
        // Reads the file anew for each edit, so changes the store has saved in the meantime are
        // kept.
        std::string bytes = slurp(path_);
        bytes[at_] = bytes[at_] == '0' ? '1' : '0';
        // The temporary stream closes at the end of the statement, so the edit is fully written
        // before the timed call starts.
        std::ofstream(path_, std::ios::binary | std::ios::trunc) << bytes;
    }

private:
    std::string path_;
    std::size_t at_;
};

// Takes the first benchmark argument as the number of records, so a benchmark that calls it must
// put the store's size first.
void setFileCounters(benchmark::State& state, const std::string& path) {
    const auto size = fs::file_size(path);
    state.counters["file_MB"] = static_cast<double>(size) / 1e6;
    state.counters["bytes_per_record"] = static_cast<double>(size) / static_cast<double>(state.range(0));
}

void BM_ReadBaseline(benchmark::State& state) {
    auto store = makeStore("read", static_cast<std::size_t>(state.range(0)));
    for (auto _ : state) {
        auto bytes = util::readFile(store->filePath);
        benchmark::DoNotOptimize(bytes);
    }
    setFileCounters(state, store->filePath);
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(fs::file_size(store->filePath)));
}

// The same bytes read into a buffer that is already allocated: the floor
// for any operation that reads the whole file.
void BM_ReadBaselineReusedBuffer(benchmark::State& state) {
    auto store = makeStore("read-reuse", static_cast<std::size_t>(state.range(0)));
    const auto size = fs::file_size(store->filePath);
    std::string buffer(size, '\0');
    for (auto _ : state) {
        // Opened again for every pass so that reading starts at the first byte; the cost of
        // opening is therefore part of the figure.
        std::ifstream in(store->filePath, std::ios::binary);
        in.read(buffer.data(), static_cast<std::streamsize>(size));
        benchmark::DoNotOptimize(buffer.data());
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(size));
}

void BM_DecodeCold(benchmark::State& state) {
    auto store = makeStore("decode", static_cast<std::size_t>(state.range(0)));
    // Read before the loop, so only decoding is timed and not the file access.
    const std::string bytes = slurp(store->filePath);
    for (auto _ : state) {
        auto list = models::decodeCustomerFile(bytes);
        benchmark::DoNotOptimize(list);
    }
    state.SetBytesProcessed(state.iterations() * static_cast<std::int64_t>(bytes.size()));
}

// Runs op on every iteration; with `outside`, the file is edited from
// outside (untimed) before each call so the store must decode it again.
template <class Op>
void runOp(benchmark::State& state, const char* name, bool outside, Op op) {
    auto store = makeStore(name, static_cast<std::size_t>(state.range(0)));
    OutsideEditor editor(store->filePath);
    if (!store->GetAllCustomers()) std::abort();  // warm the store
    std::size_t i = 0;
    for (auto _ : state) {
        if (outside) {
            state.PauseTiming();
            // The edit reads and rewrites the whole file, which would swamp the call being
            // measured if the clock were running.
            editor.edit();
            state.ResumeTiming();
        }
        // The operation gets the number of the call, which lets it make different data each time.
        op(*store, i++);
    }
    setFileCounters(state, store->filePath);
}

void BM_GetAll(benchmark::State& state, bool outside) {
    runOp(state, "getall", outside, [](auto& s, std::size_t) {
        auto all = s.GetAllCustomers();
        if (!all) std::abort();
        benchmark::DoNotOptimize(all);
    });
}

void BM_GetByIDLast(benchmark::State& state, bool outside) {
    // The last record is the farthest for a search from the front. Its ID is worked out before the
    // timed loop.
    const std::string id = makeRecord(static_cast<std::size_t>(state.range(0)) - 1).ID;
    runOp(state, "getbyid", outside, [&](auto& s, std::size_t) {
        auto found = s.GetCustomerByID(id);
        // Two tests: the first catches a failed call, the second a call that succeeded without
        // finding the record.
        if (!found || !*found) std::abort();
        benchmark::DoNotOptimize(found);
    });
}

void BM_Create(benchmark::State& state, bool outside) {
    runOp(state, "create", outside, [](auto& s, std::size_t i) {
        // Indexes from 1,000,000 lie above the largest store of 100,000, so a new record repeats
        // neither a stored one nor one created earlier in the run.
        Customer c = makeRecord(1000000 + i);
        c.ID.clear();
        if (!s.CreateCustomer(std::move(c))) std::abort();
    });
}

void BM_UpdateLast(benchmark::State& state, bool outside) {
    const std::string id = makeRecord(static_cast<std::size_t>(state.range(0)) - 1).ID;
    runOp(state, "update", outside, [&](auto& s, std::size_t i) {
        models::UpdateCustomerRequest u;
        // Alternates between two values that both differ from the stored "In progress", so each
        // call really changes the record instead of writing the same status again.
        u.StatusProgress = i % 2 ? "Closed" : "Waiting for customer";
        if (!s.UpdateCustomer(id, std::move(u))) std::abort();
    });
}

std::vector<Customer> importRows(std::size_t count) {
    std::vector<Customer> rows;
    rows.reserve(count);
    for (std::size_t i = 0; i < count; ++i) {
        // Starts at 5,000,000, clear of the indexes used for stored records, so the rows do not
        // repeat stored customers.
        Customer c = makeRecord(5000000 + i);
        c.ID.clear();
        rows.push_back(std::move(c));
    }
    return rows;
}

void BM_Import10k(benchmark::State& state) {
    const auto stored = static_cast<std::size_t>(state.range(0));
    const auto rows = importRows(10000);
    for (auto _ : state) {
        state.PauseTiming();
        // For the empty case only the directory exists and there is no data file yet.
        auto store = stored == 0 ? std::make_unique<storage::FileCustomerStorage>(temp().fresh("import"))
                                 : makeStore("import", stored);
        if (!store->GetAllCustomers()) std::abort();
        // The import takes its rows by move, so each pass needs its own copy, made while the clock
        // is stopped.
        models::ImportRows batch(rows);
        state.ResumeTiming();
        auto result = store->ImportCustomers(std::move(batch));
        if (!result || result->imported != 10000) std::abort();
        state.PauseTiming();
        // Destroys the store outside the timed part. The clock is then started again, because the
        // next pass begins by pausing it.
        store.reset();
        state.ResumeTiming();
    }
}

// 32 callers, each making `each` changes in a row; one iteration is the
// whole round, timed by the wall clock.
void BM_Concurrent(benchmark::State& state, bool update) {
    constexpr int kCallers = 32;
    const auto stored = static_cast<std::size_t>(state.range(0));
    const int each = static_cast<int>(state.range(1));
    auto store = makeStore(update ? "concurrent-update" : "concurrent-create", stored);
    if (!store->GetAllCustomers()) std::abort();
    // Shared by all callers and carried on from round to round, so each change gets a number of
    // its own, whichever thread asks first.
    std::atomic<std::size_t> serial{0};
    std::int64_t changes = 0;
    double seconds = 0;
    for (auto _ : state) {
        const auto start = std::chrono::steady_clock::now();
        std::vector<std::thread> callers;
        for (int t = 0; t < kCallers; ++t) {
            // The caller's number is copied because the loop variable moves on while the threads
            // run. The rest is used by reference, which is valid since all threads are joined
            // before the round ends.
            callers.emplace_back([&, t] {
                for (int i = 0; i < each; ++i) {
                    const std::size_t n = serial.fetch_add(1);
                    if (update) {
                        models::UpdateCustomerRequest u;
                        u.StatusProgress = "step " + std::to_string(n);
                        // Spreads the callers over the stored records without keeping them apart:
                        // with 10,000 stored, caller 0 with n = 100 and caller 1 with n = 3 both
                        // reach record 100.
                        const std::string id = makeRecord((static_cast<std::size_t>(t) * 97 + n) % stored).ID;
                        if (!store->UpdateCustomer(id, std::move(u))) std::abort();
                    } else {
                        // Numbered from 2,000,000, above the stored records.
                        Customer c = makeRecord(2000000 + n);
                        c.ID.clear();
                        if (!store->CreateCustomer(std::move(c))) std::abort();
                    }
                }
            });
        }
        for (auto& c : callers) c.join();
        const double elapsed = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        // UseManualTime takes this value as the length of the round; it covers starting and
        // joining the threads as well as the changes.
        state.SetIterationTime(elapsed);
        seconds += elapsed;
        changes += static_cast<std::int64_t>(kCallers) * each;
    }
    // Works on totals over all rounds. With 20 changes each, a round is 32 * 20 = 640 changes, so
    // 0.16 s a round would show as 4,000 a second.
    state.counters["changes_per_s"] = static_cast<double>(changes) / seconds;
    setFileCounters(state, store->filePath);
}

// The three store sizes shared by the single-caller benchmarks and the baselines.
void sizes(benchmark::internal::Benchmark* b) {
    b->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMicrosecond);
}

}  // namespace

BENCHMARK(BM_ReadBaseline)->Apply(sizes);
BENCHMARK(BM_ReadBaselineReusedBuffer)->Apply(sizes);
BENCHMARK(BM_DecodeCold)->Apply(sizes);
BENCHMARK_CAPTURE(BM_GetAll, unchanged, false)->Apply(sizes);
BENCHMARK_CAPTURE(BM_GetAll, changed_outside, true)->Apply(sizes);
BENCHMARK_CAPTURE(BM_GetByIDLast, unchanged, false)->Apply(sizes);
BENCHMARK_CAPTURE(BM_GetByIDLast, changed_outside, true)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Create, unchanged, false)->Apply(sizes);
BENCHMARK_CAPTURE(BM_Create, changed_outside, true)->Apply(sizes);
BENCHMARK_CAPTURE(BM_UpdateLast, unchanged, false)->Apply(sizes);
BENCHMARK_CAPTURE(BM_UpdateLast, changed_outside, true)->Apply(sizes);
// The arguments are the records stored at the start and the changes each caller makes. Three
// rounds make 1,920 changes, all in the same store.
BENCHMARK_CAPTURE(BM_Concurrent, create_32_callers, false)
    ->Args({10000, 20})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Concurrent, update_32_callers, true)
    ->Args({10000, 20})
    ->UseManualTime()
    ->Iterations(3)
    ->Unit(benchmark::kMillisecond);
// The count is fixed because an automatic one looks only at timed work, while each pass also
// builds a store and copies 10,000 rows off the clock.
BENCHMARK(BM_Import10k)->Arg(0)->Arg(100000)->Unit(benchmark::kMillisecond)->Iterations(3);

BENCHMARK_MAIN();
