// Export of 200,000 records, both sides from one run:
// - CSV: the export (snapshot -> temporary file -> sendfile to a socket)
//   against writing the same bytes to a socket from memory; MB/s of each.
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
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "handlers/export_formats.h"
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

// Drains a socket in another thread; returns the bytes read when joined.
struct Drain {
    int fds[2];
    std::thread reader;
    std::uint64_t got = 0;
    Drain() {
        socketpair(AF_UNIX, SOCK_STREAM, 0, fds);
        reader = std::thread([this] {
            std::vector<char> buf(256 * 1024);
            for (ssize_t n; (n = ::read(fds[1], buf.data(), buf.size())) > 0;) got += static_cast<std::uint64_t>(n);
        });
    }
    std::uint64_t finish() {
        ::close(fds[0]);
        reader.join();
        ::close(fds[1]);
        return got;
    }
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

// Runs fn in a child; prints the peak it added above the parent's state.
template <class Fn>
void peakOf(const char* what, Fn fn) {
    std::fflush(stdout);
    pid_t pid = fork();
    if (pid == 0) {
        const long before = peakKiB();
        fn();
        std::printf("  %-34s peak added %7.1f MB\n", what, (peakKiB() - before) / 1024.0);
        std::fflush(stdout);
        _exit(0);
    }
    int status = 0;
    waitpid(pid, &status, 0);
}

}  // namespace

int main() {
    const fs::path dir = fs::temp_directory_path() / ("export-bench-" + std::to_string(getpid()));
    fs::create_directories(dir);
    const std::string dataFile = (dir / "customers.json").string();
    {
        std::ofstream(dataFile) << models::encodeCustomerFile(makeRecords()).value();
    }
    auto store = storage::NewCustomerStorage(dataFile);
    storage::CustomerList all = store->GetAllCustomers().value();
    std::printf("%zu records\n", all->size());

    // CSV: the export and its send against the same bytes sent from memory.
    auto start = std::chrono::steady_clock::now();
    auto csv = handlers::writeCsvExport(walkOf(*all)).value();
    Drain viaFile;
    for (off_t offset = 0; static_cast<std::uint64_t>(offset) < csv.size;) {
        if (::sendfile(viaFile.fds[0], csv.fd.get(), &offset, csv.size - static_cast<std::uint64_t>(offset)) <= 0) break;
    }
    viaFile.finish();
    const double exportSecs = seconds(start);

    std::string bytes(csv.size, '\0');
    (void)::pread(csv.fd.get(), bytes.data(), bytes.size(), 0);
    start = std::chrono::steady_clock::now();
    Drain fromMemory;
    for (std::size_t at = 0; at < bytes.size();) {
        ssize_t n = ::write(fromMemory.fds[0], bytes.data() + at, bytes.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
    }
    fromMemory.finish();
    const double memorySecs = seconds(start);
    const double mb = static_cast<double>(csv.size) / 1e6;
    std::printf("CSV %.1f MB: export %.0f MB/s, from memory %.0f MB/s (export at %.0f%%)\n", mb, mb / exportSecs,
                mb / memorySecs, 100.0 * memorySecs / exportSecs);
    std::string().swap(bytes);

    // Workbook: the export against libxlsxwriter given the same rows.
    start = std::chrono::steady_clock::now();
    auto book = handlers::writeWorkbookExport(walkOf(*all)).value();
    const double bookSecs = seconds(start);
    const double plainSecs = plainLibxlsxwriter(*all, (dir / "plain.xlsx").string());
    std::printf("Workbook %.1f MB: export %.2f s, libxlsxwriter alone %.2f s (%.2fx)\n", book.size / 1e6, bookSecs,
                plainSecs, bookSecs / plainSecs);

    // openpyxl's write-only mode on the same rows, read from the CSV export.
    {
        const std::string csvPath = (dir / "rows.csv").string();
        std::string copy(csv.size, '\0');
        (void)::pread(csv.fd.get(), copy.data(), copy.size(), 0);
        std::ofstream(csvPath, std::ios::binary) << copy;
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

    std::printf("Peak memory added by one export (store loaded):\n");
    peakOf("CSV export", [&] { (void)handlers::writeCsvExport(walkOf(*all)); });
    peakOf("workbook export", [&] { (void)handlers::writeWorkbookExport(walkOf(*all)); });
    fs::remove_all(dir);
    return 0;
}
