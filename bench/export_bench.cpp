// Export of 200,000 records, both sides from one run:
// - CSV: GET /api/customers.csv from a server in this process over
//   loopback TCP (in chunks, as HTTP/1.1 clients get it), against the same
//   server sending the same bytes from memory; MB/s of each (best and median
//   of 15 runs), and the same bytes streamed in chunks from memory, which is
//   what the streaming path costs without making the rows. Measured twice:
//   with the records as the store holds them after reading the file (the
//   export writes them from the file's text), and once every record has
//   been decoded (as a search or sort leaves them). The first export of the
//   store just opened is printed on its own.
// - Workbook: the export against libxlsxwriter's own constant-memory writer
//   given the same rows directly (and openpyxl's write-only mode, when
//   python3-openpyxl is installed).
// - Peak memory an export adds above the loaded store (VmHWM, each export
//   in a child process of its own).
// A plain program: run it and read the figures it prints.
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#include <xlsxwriter.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <arpa/inet.h>
#include <netinet/in.h>

#include <algorithm>
#include <optional>

#include "loopback.h"
#include "handlers/export_formats.h"
#include "handlers/export_handler.h"
#include "http/server.h"
#include "models/customer_fields.h"
#include "models/customer_json.h"
#include "models/record_rules.h"
#include "storage/customer_storage.h"

namespace {

namespace fs = std::filesystem;
constexpr int kRecords = 200'000;

double seconds(std::chrono::steady_clock::time_point since) {
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - since).count();
}

long peakKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return std::strtol(line.c_str() + 6, nullptr, 10);
    }
    return -1;
}

std::vector<models::Customer> makeRecords() {
    std::vector<models::Customer> list;
    list.reserve(kRecords);
    for (int i = 0; i < kRecords; ++i) {
        models::Customer c;
        c.ID = models::generateUUID();
        c.CreatedAt = util::Time{1700000000 + i, 0, 0};
        c.CustomerName = "Customer " + std::to_string(i);
        c.IntendedProduct = "Product " + std::to_string(i % 97);
        c.Version = std::to_string(i % 13) + ".0";
        c.Description = "A description, with a comma and \"quotes\", of case " + std::to_string(i);
        c.Solution = "Restart the service and check the log for case " + std::to_string(i);
        c.Type = i % 2 ? "Bug" : "Task";
        c.Module = "Module " + std::to_string(i % 7);
        c.StatusProgress = "Open";
        c.Reporter = "Reporter " + std::to_string(i % 31);
        list.push_back(std::move(c));
    }
    return list;
}

// A chunked body taken apart as it arrives: the bytes of its chunks, the
// framing checked and dropped.
class ChunkedBody {
public:
    // Takes the next n received bytes; false on a framing error.
    bool feed(const char* p, std::size_t n, std::string* keep) {
        while (n > 0) {
            if (state_ == State::data) {
                const std::size_t take = static_cast<std::size_t>(std::min<std::uint64_t>(left_, n));
                if (keep != nullptr) keep->append(p, take);
                bytes_ += take;
                left_ -= take;
                p += take;
                n -= take;
                if (left_ == 0) state_ = State::dataEnd;
                continue;
            }
            if (state_ == State::done) return false;
            line_.push_back(*p++);
            --n;
            if (line_.size() < 2 || !line_.ends_with("\r\n")) {
                if (line_.size() > 64) return false;
                continue;
            }
            const std::string line = line_.substr(0, line_.size() - 2);
            line_.clear();
            if (state_ == State::dataEnd || state_ == State::last) {
                if (!line.empty()) return false;
                state_ = state_ == State::last ? State::done : State::size;
                continue;
            }
            char* end = nullptr;
            left_ = std::strtoull(line.c_str(), &end, 16);
            if (line.empty() || *end != '\0') return false;
            state_ = left_ == 0 ? State::last : State::data;
        }
        return true;
    }
    bool done() const { return state_ == State::done; }
    std::uint64_t bytes() const { return bytes_; }

private:
    enum class State { size, data, dataEnd, last, done };
    State state_ = State::size;
    std::uint64_t left_ = 0;
    std::uint64_t bytes_ = 0;
    std::string line_;
};

// One GET on a fresh loopback connection; the body is read and dropped
// (or kept, without its chunk framing). The seconds from sending the
// request to the body's last byte, and the body's size.
struct Fetched {
    double secs = 0;
    std::uint64_t bytes = 0;
};
std::optional<Fetched> fetch(std::uint16_t port, const std::string& target, std::string* keep = nullptr) {
    const int fd = bench::connectLoopback(port);
    if (fd < 0) return std::nullopt;
    const std::string request = "GET " + target + " HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n\r\n";
    auto start = std::chrono::steady_clock::now();
    (void)::write(fd, request.data(), request.size());
    std::vector<char> buf(256 * 1024);
    std::string head;
    std::optional<ChunkedBody> chunked;
    bool framed = true;
    std::uint64_t plain = 0;
    for (ssize_t n; (n = ::read(fd, buf.data(), buf.size())) > 0;) {
        const char* p = buf.data();
        std::size_t got = static_cast<std::size_t>(n);
        if (!head.ends_with("\r\n\r\n")) {
            // The head, then the body bytes read with it.
            const std::size_t before = head.size();
            head.append(p, got);
            const std::size_t end = head.find("\r\n\r\n");
            if (end == std::string::npos) continue;
            head.resize(end + 4);
            p += head.size() - before;
            got -= head.size() - before;
            if (head.find("Transfer-Encoding: chunked\r\n") != std::string::npos) chunked.emplace();
        }
        if (chunked) {
            framed = framed && chunked->feed(p, got, keep);
            continue;
        }
        plain += got;
        if (keep != nullptr) keep->append(p, got);
    }
    Fetched got{seconds(start), chunked ? chunked->bytes() : plain};
    ::close(fd);
    if (head.rfind("HTTP/1.1 200", 0) != 0 || !framed || (chunked && !chunked->done())) return std::nullopt;
    return got;
}

// The same bytes as a body made while it is sent, copied from memory: what
// the streaming path costs without the making.
class MemorySource final : public http::BodySource {
public:
    explicit MemorySource(std::shared_ptr<const std::string> text) : text_(std::move(text)) {}
    util::Result<std::size_t> produce(char* out, std::size_t room) override {
        const std::size_t n = std::min(room, text_->size() - at_);
        std::memcpy(out, text_->data() + at_, n);
        at_ += n;
        return n;
    }

private:
    std::shared_ptr<const std::string> text_;
    std::size_t at_ = 0;
};

handlers::ExportWalk walkOf(const storage::CustomerRecords& all) {
    return [&all](const handlers::ExportVisitor& visit) -> util::Status {
        for (const models::Customer& c : all) {
            if (auto st = visit(c); !st) return st;
        }
        return {};
    };
}

// The same rows through libxlsxwriter directly, as a program of its own would.
double plainLibxlsxwriter(const storage::CustomerRecords& all, const std::string& path) {
    auto start = std::chrono::steady_clock::now();
    lxw_workbook_options options{};
    options.constant_memory = LXW_TRUE;
    lxw_workbook* book = workbook_new_opt(path.c_str(), &options);
    lxw_worksheet* sheet = workbook_add_worksheet(book, nullptr);
    lxw_format* dt = workbook_add_format(book);
    format_set_num_format(dt, "yyyy-mm-dd hh:mm:ss");
    lxw_row_t row = 0;
    for (lxw_col_t col = 0; col < 11; ++col) worksheet_write_string(sheet, 0, col, "h", nullptr);
    for (const models::Customer& c : all) {
        ++row;
        for (lxw_col_t col = 0; col < 9; ++col) {
            worksheet_write_string(sheet, row, col, (c.*models::kTextFields[col].member).c_str(), nullptr);
        }
        worksheet_write_string(sheet, row, 9, c.ID.c_str(), nullptr);
        lxw_datetime when{2023, 11, 14, 22, 13, 20.0};
        worksheet_write_datetime(sheet, row, 10, &when, dt);
    }
    workbook_close(book);
    return seconds(start);
}

// One CSV export through a server of its own.
void exportOnce(handlers::ExportHandler& exports) {
    http::Server once([&](http::ResponseWriter& w, http::Request& r) { exports.ExportCsv(w, r); });
    if (!once.listen("127.0.0.1", 0)) return;
    std::thread serving([&] { (void)once.serve(); });
    (void)fetch(once.port(), "/api/customers.csv");
    once.stop();
    serving.join();
}

// Runs fn in a child; prints the peak it added above the parent's state.
template <class Fn>
void peakOf(const char* what, Fn fn) {
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        const long before = peakKiB();
        fn();
        std::printf("  %-44s peak added %7.1f MB\n", what, (peakKiB() - before) / 1024.0);
        std::fflush(stdout);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
}

// A CSV export of a store just opened, in a child of its own: its records
// are as read from the file, none decoded. Prints the peak it added above
// the opened store.
void exportOfAFreshStore(const std::string& dataFile) {
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        std::shared_ptr<storage::CustomerStorage> store = storage::NewCustomerStorage(dataFile);
        (void)store->GetAllCustomers();
        std::ofstream("/proc/self/clear_refs") << "5";  // the peak so far is now the present size
        const long before = peakKiB();
        handlers::ExportHandler exports(store, std::make_shared<find::Finder>());
        exportOnce(exports);
        std::printf("  %-44s peak added %7.1f MB\n", "CSV export, records as read (fresh store)",
                    (peakKiB() - before) / 1024.0);
        std::fflush(stdout);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
}

// The export against the same bytes sent from memory and streamed from
// memory, in turns, so that all sides meet the machine's load alike. On a
// shared virtual machine single runs vary by half: the best run of each
// side and the median of each are printed.
void compareCsv(std::uint16_t port, const char* state) {
    constexpr int kRuns = 15;
    std::vector<Fetched> exportRuns, memoryRuns, streamedRuns;
    for (int run = 0; run < kRuns; ++run) {
        exportRuns.push_back(fetch(port, "/api/customers.csv").value());
        memoryRuns.push_back(fetch(port, "/memory").value());
        streamedRuns.push_back(fetch(port, "/streamed").value());
    }
    auto bySecs = [](const Fetched& a, const Fetched& b) { return a.secs < b.secs; };
    std::sort(exportRuns.begin(), exportRuns.end(), bySecs);
    std::sort(memoryRuns.begin(), memoryRuns.end(), bySecs);
    std::sort(streamedRuns.begin(), streamedRuns.end(), bySecs);
    const Fetched& bestExport = exportRuns.front();
    const Fetched& bestMemory = memoryRuns.front();
    const double medianExport = exportRuns[kRuns / 2].secs, medianMemory = memoryRuns[kRuns / 2].secs;
    if (bestMemory.bytes != bestExport.bytes) std::printf("sizes differ: %llu vs %llu\n",
        static_cast<unsigned long long>(bestExport.bytes), static_cast<unsigned long long>(bestMemory.bytes));
    const double mb = static_cast<double>(bestExport.bytes) / 1e6;
    std::printf("  %s: export %.0f MB/s, from memory %.0f MB/s (export at %.0f%%); medians %.0f and %.0f MB/s (%.0f%%)\n",
                state, mb / bestExport.secs, mb / bestMemory.secs, 100.0 * bestMemory.secs / bestExport.secs,
                mb / medianExport, mb / medianMemory, 100.0 * medianMemory / medianExport);
    std::printf("    the same bytes streamed in chunks from memory (no making): best %.0f MB/s, median %.0f MB/s\n",
                mb / streamedRuns.front().secs, mb / streamedRuns[kRuns / 2].secs);
}

// The export's own work, without the network: making the bytes into one
// reused buffer, and the pass that measures the length for HTTP/1.0
// clients and HEAD (HTTP/1.1 clients get chunks instead).
void makeCsv(const storage::CustomerList& all) {
    auto measureStart = std::chrono::steady_clock::now();
    const std::uint64_t measured =
        handlers::CsvExportBody::make(handlers::ExportRows(all, std::nullopt), true).value()->size().value();
    const double measureSecs = seconds(measureStart);
    auto body = handlers::CsvExportBody::make(handlers::ExportRows(all, std::nullopt), false).value();
    std::vector<char> buffer(256 * 1024);
    auto makeStart = std::chrono::steady_clock::now();
    std::uint64_t made = 0;
    while (auto n = body->produce(buffer.data(), buffer.size()).value()) made += n;
    const double makeSecs = seconds(makeStart);
    std::printf("    making the bytes %.1f ms (%.0f MB/s); measuring the length (HTTP/1.0, HEAD) %.1f ms, %s\n",
                makeSecs * 1e3, static_cast<double>(made) / 1e6 / makeSecs, measureSecs * 1e3,
                made == measured ? "sizes agree" : "SIZES DIFFER");
}

}  // namespace

// With "csv" as its argument it measures the CSV export only.
int main(int argc, char** argv) {
    const bool csvOnly = argc > 1 && std::string(argv[1]) == "csv";
    const fs::path dir = fs::temp_directory_path() / ("export-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string dataFile = (dir / "customers.json").string();
    {
        std::ofstream(dataFile) << models::encodeCustomerFile(makeRecords()).value();
    }
    auto store = storage::NewCustomerStorage(dataFile);
    storage::CustomerList all = store->GetAllCustomers().value();
    std::printf("%zu records\n", all->size());

    // CSV: the export through the server against the same bytes sent from
    // memory by the same server.
    std::shared_ptr<storage::CustomerStorage> shared = std::move(store);
    handlers::ExportHandler exports(shared, std::make_shared<find::Finder>());
    auto memoryBody = std::make_shared<std::string>();
    http::ServerOptions options;
    options.planner = [](const http::Request& r) {
        return r.path == "/memory" || r.path == "/streamed" ? http::kInlinePlan : http::kPoolPlan;
    };
    auto server = std::make_unique<http::Server>(
        [&](http::ResponseWriter& w, http::Request& r) {
            if (r.path == "/streamed") {
                w.writeStream(http::StreamedBody{std::make_shared<MemorySource>(memoryBody), std::nullopt});
                return;
            }
            if (r.path == "/memory") {
                w.writeShared(http::SharedTexts{memoryBody, {*memoryBody}, {}});
                return;
            }
            exports.ExportCsv(w, r);
        },
        options);
    if (!server->listen("127.0.0.1", 0)) return 1;
    std::thread serving([&] { (void)server->serve(); });
    const std::uint16_t port = server->port();

    const Fetched firstExport = fetch(port, "/api/customers.csv").value();
    (void)fetch(port, "/api/customers.csv", memoryBody.get());
    const std::string csvCopy = *memoryBody;  // for openpyxl below
    std::printf("CSV %.1f MB over HTTP; the first export of the store just opened %.0f MB/s\n",
                static_cast<double>(firstExport.bytes) / 1e6, static_cast<double>(firstExport.bytes) / 1e6 / firstExport.secs);
    // As the store holds them after opening the file, and as it holds them
    // once a search, sort or facet count has read every record.
    compareCsv(port, "records as read from the file");
    makeCsv(all);
    std::size_t decodedBytes = 0;
    for (const models::Customer& c : *all) decodedBytes += c.ID.size();  // decodes each record, kept by the store
    if (decodedBytes == 0) std::printf("no records decoded\n");
    compareCsv(port, "records decoded (after a search)");
    makeCsv(all);
    server->stop();
    serving.join();
    server.reset();
    std::string().swap(*memoryBody);

    if (csvOnly) {
        std::printf("Peak memory added by one export:\n");
        exportOfAFreshStore(dataFile);
        peakOf("CSV export, records decoded", [&] { exportOnce(exports); });
        fs::remove_all(dir);
        return 0;
    }

    // Workbook: the export against libxlsxwriter given the same rows.
    auto start = std::chrono::steady_clock::now();
    auto book = handlers::writeWorkbookExport(walkOf(*all)).value();
    const double bookSecs = seconds(start);
    const double plainSecs = plainLibxlsxwriter(*all, (dir / "plain.xlsx").string());
    std::printf("Workbook %.1f MB: export %.2f s, libxlsxwriter alone %.2f s (%.2fx)\n", book.size / 1e6, bookSecs,
                plainSecs, bookSecs / plainSecs);

    // openpyxl's write-only mode on the same rows, read from the CSV export.
    {
        const std::string csvPath = (dir / "rows.csv").string();
        std::ofstream(csvPath, std::ios::binary) << csvCopy;
        const std::string script = (dir / "openpyxl_bench.py").string();
        std::ofstream(script) << "import csv, sys, time, datetime\n"
                                 "try:\n    import openpyxl\nexcept ImportError:\n"
                                 "    print('openpyxl: not installed'); sys.exit(0)\n"
                                 "rows = list(csv.reader(open(sys.argv[1], encoding='utf-8-sig', newline='')))\n"
                                 "start = time.perf_counter()\n"
                                 "wb = openpyxl.Workbook(write_only=True)\nws = wb.create_sheet()\n"
                                 "ws.append(rows[0])\n"
                                 "for r in rows[1:]:\n"
                                 "    ws.append(r[:10] + [datetime.datetime.fromisoformat(r[10].replace('Z', '+00:00')).replace(tzinfo=None)])\n"
                                 "wb.save(sys.argv[2])\n"
                                 "print('openpyxl write-only: %.2f s' % (time.perf_counter() - start))\n";
        const std::string command =
            std::string(fs::exists("/usr/bin/python3") ? "/usr/bin/python3 " : "python3 ") + script + " " + csvPath + " " + (dir / "openpyxl.xlsx").string();
        std::fflush(stdout);
        (void)std::system(command.c_str());
    }

    std::printf("Peak memory added by one export:\n");
    exportOfAFreshStore(dataFile);
    peakOf("CSV export, records decoded", [&] { exportOnce(exports); });
    peakOf("workbook export, records decoded", [&] { (void)handlers::writeWorkbookExport(walkOf(*all)); });
    fs::remove_all(dir);
    return 0;
}
