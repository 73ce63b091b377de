// The anchor for the workbook import: liborcus loading a workbook into its
// own document model. Built and run by bench/memory_load.sh only (never a
// dependency of the service or the tests). Prints the seconds the load
// took on the clock and in processor time, the process start left out.
// Usage: orcus_load BOOK.xlsx
#include <orcus/orcus_xlsx.hpp>
#include <orcus/spreadsheet/document.hpp>
#include <orcus/spreadsheet/factory.hpp>

#include <time.h>

#include <chrono>
#include <cstdio>

namespace {

double cpuNow() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

}  // namespace

int main(int argc, char** argv) {
    if (argc != 2) {
        std::fprintf(stderr, "usage: orcus_load BOOK.xlsx\n");
        return 2;
    }
    const double cpuStart = cpuNow();
    const auto start = std::chrono::steady_clock::now();
    orcus::spreadsheet::range_size_t size{1048576, 16384};
    orcus::spreadsheet::document doc{size};
    orcus::spreadsheet::import_factory factory{doc};
    orcus::orcus_xlsx loader(&factory);
    loader.read_file(argv[1]);
    const double seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    std::printf("%.4f %.4f\n", seconds, cpuNow() - cpuStart);
    return 0;
}
