// Reading a 100,000-row, 9-column sheet: the rate of a bare inflate-and-
// parse pass over the sheet part (the ceiling), the reader's rate giving
// every row as text, the import of the workbook into an empty store, and the
// peak memory of each beside the size of the texts they produce.
// A plain program: run it and read the figures it prints.
#include <expat.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#include <zip.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include "handlers/customer_handler.h"
#include "http/request.h"
#include "http/response_writer.h"
#include "xlsx/workbook.h"

namespace {

namespace fs = std::filesystem;

// Builds a workbook in memory, times several passes over it, and then starts this same program
// again as a child process to measure memory. makeBook produces the zipped bytes that all the
// passes read. The timing helper returns wall time and leaves processor time in a global, which
// must be picked up before the next timed call. Since a reading pass also opens the workbook, the
// reader's own time is found by subtracting the time of opening alone. The child gets its phase
// and the workbook's path as arguments and answers with one number on its output.
constexpr int kRows = 100'000;
// The part's name inside the zip. makeBook's workbook relationship names it relative to "xl/", and
// barePass opens it by this full name, so the three must agree.
constexpr const char* kSheetPart = "xl/worksheets/sheet1.xml";

// The finished archive with two sizes taken before compression: the sheet XML, on which the MB/s
// figures are based, and the shared texts, counted without XML markup or escapes.
struct Book {
    std::string bytes;
    std::size_t sheetXmlSize = 0;
    std::size_t sharedStringBytes = 0;
};

// Meant for element content, where '&' and '<' must be escaped but quotes may stand as they are;
// it does not suit attribute values.
std::string escapeXml(const std::string& s) {
    std::string out;
    for (char c : s) {
        if (c == '&') out += "&amp;";
        else if (c == '<') out += "&lt;";
        else out.push_back(c);
    }
    return out;
}

// Shared strings (names, products, descriptions, statuses), numbers and
// dates under a date format, mixed as a customer export has them.
Book makeBook() {
    std::vector<std::string> strings;
    // Adds the text without looking for an equal one and returns its position in the shared table.
    // A text used by many rows must therefore be added once and its index kept, as is done for the
    // products.
    auto intern = [&](std::string s) {
        strings.push_back(std::move(s));
        return strings.size() - 1;
    };
    std::vector<std::size_t> products, statuses, agents;
    for (int i = 0; i < 13; ++i) products.push_back(intern("Product " + std::to_string(i)));
    for (const char* s : {"Open", "In progress", "Waiting for customer", "Closed"}) statuses.push_back(intern(s));
    for (int i = 0; i < 40; ++i) agents.push_back(intern("Agent " + std::to_string(i)));
    std::size_t solution = intern("Set up the regional export and checked the totals with the customer");

    // The dimension spells out nine columns and 100,000 rows, so it has to follow a change of
    // kRows.
    std::string sheet =
        "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n<worksheet "
        "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" "
        "xmlns:r=\"http://schemas.openxmlformats.org/officeDocument/2006/relationships\"><dimension ref=\"A1:I100000\"/>"
        "<sheetData>";
    for (int r = 1; r <= kRows; ++r) {
        std::string n = std::to_string(r);
        // The fixed texts take indexes 0 to 57 (13 products, 4 statuses, 40 agents, 1 solution),
        // and each row adds two. Row 1 thus has its name at 58 and its description at 59, row 2 at
        // 60 and 61.
        std::size_t name = intern("Import customer " + n + " AG");
        std::size_t description = intern("Wants the nightly export split by region, with totals per quarter (row " + n + ")");
        sheet += "<row r=\"" + n + "\" spans=\"1:9\">";
        // With t="s" the value is an index into the shared strings and not the text itself.
        sheet += "<c r=\"A" + n + "\" t=\"s\"><v>" + std::to_string(name) + "</v></c>";
        sheet += "<c r=\"B" + n + "\" t=\"s\"><v>" + std::to_string(products[r % 13]) + "</v></c>";
        // Without a type the cell is a number, from 2.0 to 2.6.
        sheet += "<c r=\"C" + n + "\"><v>2." + std::to_string(r % 7) + "</v></c>";
        sheet += "<c r=\"D" + n + "\" t=\"s\"><v>" + std::to_string(description) + "</v></c>";
        sheet += "<c r=\"E" + n + "\" t=\"s\"><v>" + std::to_string(solution) + "</v></c>";
        // Style 1 is the second entry of cellXfs below, which carries number format 14, a date.
        // The values are day numbers from 45000 to 45899.
        sheet += "<c r=\"F" + n + "\" s=\"1\"><v>" + std::to_string(45000 + r % 900) + "</v></c>";
        sheet += "<c r=\"G" + n + "\"><v>" + std::to_string(r * 37 % 100000) + "</v></c>";
        sheet += "<c r=\"H" + n + "\" t=\"s\"><v>" + std::to_string(statuses[r % 4]) + "</v></c>";
        sheet += "<c r=\"I" + n + "\" t=\"s\"><v>" + std::to_string(agents[r % 40]) + "</v></c>";
        sheet += "</row>";
    }
    sheet += "</sheetData></worksheet>";

    Book book;
    // One entry per added text, in order, so that positions match the indexes in the cells: 58 + 2
    // * 100,000 = 200,058.
    std::string sst = "<sst xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\" uniqueCount=\"" +
                      std::to_string(strings.size()) + "\">";
    for (const auto& s : strings) {
        sst += "<si><t>" + escapeXml(s) + "</t></si>";
        book.sharedStringBytes += s.size();
    }
    sst += "</sst>";
    const std::string main = "http://schemas.openxmlformats.org/spreadsheetml/2006/main";
    const std::string rel = "http://schemas.openxmlformats.org/officeDocument/2006/relationships";
    const std::string pkg = "http://schemas.openxmlformats.org/package/2006/relationships";
    // The parts point to each other: the root relationships name the workbook, whose own
    // relationships name the sheet, the shared strings and the styles. A reader following them
    // needs each target and Id to match.
    std::vector<std::pair<std::string, std::string>> parts = {
        {"_rels/.rels", "<Relationships xmlns=\"" + pkg + "\"><Relationship Id=\"rId1\" Type=\"" + rel +
                            "/officeDocument\" Target=\"xl/workbook.xml\"/></Relationships>"},
        {"xl/workbook.xml", "<workbook xmlns=\"" + main + "\" xmlns:r=\"" + rel +
                                "\"><sheets><sheet name=\"Customers\" sheetId=\"1\" r:id=\"rId1\"/></sheets></workbook>"},
        {"xl/_rels/workbook.xml.rels",
         "<Relationships xmlns=\"" + pkg + "\"><Relationship Id=\"rId1\" Type=\"" + rel +
             "/worksheet\" Target=\"worksheets/sheet1.xml\"/><Relationship Id=\"rId2\" Type=\"" + rel +
             "/sharedStrings\" Target=\"sharedStrings.xml\"/><Relationship Id=\"rId3\" Type=\"" + rel +
             "/styles\" Target=\"styles.xml\"/></Relationships>"},
        {"xl/styles.xml", "<styleSheet xmlns=\"" + main +
                              "\"><cellXfs count=\"2\"><xf numFmtId=\"0\"/><xf numFmtId=\"14\" applyNumberFormat=\"1\"/>"
                              "</cellXfs></styleSheet>"},
        {"xl/sharedStrings.xml", sst},
        {kSheetPart, sheet},
    };
    book.sheetXmlSize = sheet.size();

    zip_error_t error;
    zip_error_init(&error);
    zip_source_t* buffer = zip_source_buffer_create(nullptr, 0, 0, &error);
    // Opening the archive hands over one reference to the buffer, which closing gives up. This
    // extra one keeps the buffer alive so that the finished bytes can be read afterwards.
    zip_source_keep(buffer);
    zip_t* za = zip_open_from_source(buffer, ZIP_TRUNCATE, &error);
    for (const auto& [name, data] : parts) {
        // The final 0 means libzip borrows the data and does not free it. It is read only when the
        // archive is closed, so the parts list must live until then.
        zip_file_add(za, name.c_str(), zip_source_buffer(za, data.data(), data.size(), 0), 0);
    }
    zip_close(za);
    zip_stat_t st;
    zip_source_stat(buffer, &st);
    // The size is known only after closing, which is when the compressed archive is written to the
    // buffer.
    book.bytes.resize(st.size);
    zip_source_open(buffer);
    zip_source_read(buffer, book.bytes.data(), book.bytes.size());
    zip_source_close(buffer);
    zip_source_free(buffer);
    return book;
}

// Processor time of this process: on a machine shared with other work it
// varies far less than the time on the clock.
double cpuNow() {
    timespec ts{};
    clock_gettime(CLOCK_PROCESS_CPUTIME_ID, &ts);
    return static_cast<double>(ts.tv_sec) + static_cast<double>(ts.tv_nsec) / 1e9;
}

// Processor time of the latest seconds() call. Each call overwrites it, so read it before timing
// anything else.
double cpuSpent = 0;

double seconds(const std::function<void()>& f) {
    double cpuStart = cpuNow();
    auto start = std::chrono::steady_clock::now();
    f();
    cpuSpent = cpuNow() - cpuStart;
    return std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
}

// Returns the shortest wall time. Afterwards cpuSpent belongs to the last run, which need not be
// the fastest.
double best(int runs, const std::function<void()>& f) {
    double b = 1e100;
    for (int i = 0; i < runs; ++i) b = std::min(b, seconds(f));
    return b;
}

// Inflate the sheet part and run it through expat configured as the reader
// configures it (namespace prefixes are resolved by the reader itself), with
// no handlers at all.
void barePass(const std::string& bytes) {
    zip_error_t error;
    zip_error_init(&error);
    // Borrows the caller's bytes, which must stay alive until the archive is discarded.
    zip_source_t* src = zip_source_buffer_create(bytes.data(), bytes.size(), 0, &error);
    zip_t* za = zip_open_from_source(src, ZIP_RDONLY, &error);
    zip_file_t* f = zip_fopen(za, kSheetPart, 0);
    XML_Parser p = XML_ParserCreate(nullptr);
    std::vector<char> chunk(64 * 1024);
    for (;;) {
        zip_int64_t n = zip_fread(f, chunk.data(), chunk.size());
        // Zero is the end of the part and a negative value an error; both end the loop.
        if (n <= 0) break;
        XML_Parse(p, chunk.data(), static_cast<int>(n), XML_FALSE);
    }
    // Chunks are passed as not final, so this empty call is what tells expat that the document has
    // ended.
    XML_Parse(p, nullptr, 0, XML_TRUE);
    XML_ParserFree(p);
    zip_fclose(f);
    // Closes the archive without writing anything back, and releases the source along with it.
    zip_discard(za);
}

struct ReadFigures {
    std::size_t rows = 0;
    std::size_t textBytes = 0;
};

// Opens the workbook and streams the first sheet, adding up cell lengths without keeping any text.
// The time of a call therefore includes opening. A failure ends the program, so it cannot pass for
// a fast run.
ReadFigures readerPass(const std::string& bytes) {
    ReadFigures fig;
    auto wb = xlsx::Workbook::openMemory(bytes);
    if (!wb) {
        std::fprintf(stderr, "open failed: %s\n", wb.error().message.c_str());
        std::exit(1);
    }
    auto read = wb->forEachRow(0, [&](std::size_t, std::span<const std::string> cells) {
        ++fig.rows;
        for (const auto& c : cells) fig.textBytes += c.size();
    });
    if (!read) std::exit(1);
    return fig;
}

// A "Vm...:" figure of /proc/self/status, in KiB.
long statusKiB(const char* key) {
    // Stays at -1 if the file cannot be opened or has no such line.
    long value = -1;
    if (FILE* f = std::fopen("/proc/self/status", "r")) {
        char line[256];
        std::size_t keyLen = std::strlen(key);
        while (std::fgets(line, sizeof line, f)) {
            // The key includes the colon; atol skips the blanks behind it and stops before the
            // unit.
            if (std::strncmp(line, key, keyLen) == 0) value = std::atol(line + keyLen);
        }
        std::fclose(f);
    }
    return value;
}

// The growth of the peak resident size of a fresh process of this program
// that loads the workbook from path and runs one phase, in KiB. A fresh
// process, so that memory freed by earlier phases cannot be reused unseen.
long peakGrowthKiB(const std::string& phase, const std::string& path) {
    // The link under this process's own number names the running program, however it was started.
    // "/proc/self" would not do, because popen runs the command through a shell, which would
    // resolve it for a different process.
    std::string command = "/proc/" + std::to_string(getpid()) + "/exe --memory " + phase + " " + path;
    FILE* p = popen(command.c_str(), "r");
    if (p == nullptr) return -1;
    long growth = -1;
    // A child that fails before printing its number leaves nothing to scan, and the result stays
    // -1.
    if (std::fscanf(p, "%ld", &growth) != 1) growth = -1;
    pclose(p);
    return growth;
}

void importInto(const fs::path& file, const std::string& bytes) {
    const std::string boundary = "xlsxBenchBoundary";
    // The body holds a full copy of the workbook. It is built inside the function, so it counts in
    // the import's time and in its peak memory.
    std::string body = "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"rows.xlsx\"\r\n" +
                       "Content-Type: application/octet-stream\r\n\r\n" + bytes + "\r\n--" + boundary + "--\r\n";
    // Every run starts from an empty store; a missing file is no error here.
    fs::remove(file);
    auto handler = handlers::NewCustomerHandler(storage::NewCustomerStorage(file.string()));
    http::StringBodyReader reader(body);
    http::Request request;
    request.method = "POST";
    request.path = "/api/customers/import";
    request.headers.set("Content-Type", "multipart/form-data; boundary=" + boundary);
    request.body = &reader;
    http::ResponseWriter writer;
    handler->ImportCustomers(writer, request);
    if (writer.status() != 200) {
        std::fprintf(stderr, "import failed: %s\n", writer.body().c_str());
        std::exit(1);
    }
}

}  // namespace

// Declared ahead because main calls it before its definition.
int memoryPhase(const std::string& phase, const std::string& path);

int main(int argc, char** argv) {
    // Tested before the workbook is built: a child that built one first would have raised its own
    // peak before measuring.
    if (argc == 4 && std::string(argv[1]) == "--memory") return memoryPhase(argv[2], argv[3]);
    Book book = makeBook();
    if (argc == 3 && std::string(argv[1]) == "--write") {
        // Keeps the workbook for profiling elsewhere.
        FILE* f = std::fopen(argv[2], "wb");
        if (f == nullptr) return 1;
        std::fwrite(book.bytes.data(), 1, book.bytes.size(), f);
        return std::fclose(f) == 0 ? 0 : 1;
    }
    const double mb = static_cast<double>(book.sheetXmlSize) / 1e6;
    std::printf("workbook: %d rows x 9 columns, %.1f MB sheet XML, %.1f MB zipped, %.1f MB shared-string text\n", kRows,
                mb, static_cast<double>(book.bytes.size()) / 1e6, static_cast<double>(book.sharedStringBytes) / 1e6);

    // The passes take turns, so that a change in the machine's load hits
    // them alike; the best run of each counts.
    const int runs = 9;
    // Wall and processor minima are kept apart, so the best of each may come from different runs.
    double bare = 1e100, open = 1e100, whole = 1e100;
    double bareCpu = 1e100, openCpu = 1e100, wholeCpu = 1e100;
    ReadFigures fig;
    for (int i = 0; i < runs; ++i) {
        bare = std::min(bare, seconds([&] { barePass(book.bytes); }));
        // Must come right after its pass, since the next seconds() call replaces the value.
        bareCpu = std::min(bareCpu, cpuSpent);
        open = std::min(open, seconds([&] {
                            // Opening alone, the share that is later taken out of the full read.
                            if (!xlsx::Workbook::openMemory(book.bytes)) std::exit(1);
                        }));
        openCpu = std::min(openCpu, cpuSpent);
        whole = std::min(whole, seconds([&] { fig = readerPass(book.bytes); }));
        wholeCpu = std::min(wholeCpu, cpuSpent);
    }
    // For example, a full read of 1.5 s with 0.5 s of opening leaves 1.0 s for the rows.
    const double reader = whole - open;
    const double readerCpu = wholeCpu - openCpu;
    double collect = best(runs, [&] {
        auto wb = xlsx::Workbook::openMemory(book.bytes);
        auto rows = wb->readRows(0);
        // A collected read must give exactly the rows that makeBook wrote, or the timing means
        // nothing.
        if (!rows || rows->size() != kRows) std::exit(1);
    });
    std::printf("(a) bare inflate + expat pass:      %7.1f MB/s  (%.3f s)\n", mb / bare, bare);
    // Both rates share the same size, so their ratio is that of the times: 0.4 s bare against 1.0
    // s for the reader is 40%.
    std::printf("(b) reader, rows streamed as text:  %7.1f MB/s  (%.3f s)  = %.0f%% of (a)\n", mb / reader, reader,
                100.0 * bare / reader);
    std::printf("    by processor time: (a) %.1f MB/s, (b) %.1f MB/s = %.0f%% of (a)\n", mb / bareCpu, mb / readerCpu,
                100.0 * bareCpu / readerCpu);
    std::printf("    opening (shared strings, styles, checks): %.3f s; with it the read runs at %.1f MB/s\n", open,
                mb / (open + reader));
    std::printf("    reader, rows collected:         %7.1f MB/s  (%.3f s, open included)\n", mb / collect, collect);
    std::printf("    rows %zu, row text %.1f MB\n", fig.rows, static_cast<double>(fig.textBytes) / 1e6);

    std::string tmpl = (fs::temp_directory_path() / "cs-xlsx-bench-XXXXXX").string();
    fs::path dir = ::mkdtemp(tmpl.data());
    fs::path file = dir / "data" / "customers.json";
    double import = best(3, [&] { importInto(file, book.bytes); });
    // The rate is based on one row fewer than the sheet has, 99,999.
    std::printf("(c) import into an empty store:     %.3f s (%.0f rows/s)\n", import, (kRows - 1) / import);

    // The yardstick for the ratios below: the text of all cells as the reader gave it, plus the
    // shared table once, in KiB to match the figures from /proc.
    const double reference = static_cast<double>(fig.textBytes + book.sharedStringBytes) / 1024.0;
    const std::string bookPath = (dir / "book.xlsx").string();
    if (FILE* f = std::fopen(bookPath.c_str(), "wb")) {
        std::fwrite(book.bytes.data(), 1, book.bytes.size(), f);
        std::fclose(f);
    }
    // The workbook file is closed by now, so each child reads it complete. The children run one
    // after another.
    long streamed = peakGrowthKiB("stream", bookPath);
    long collected = peakGrowthKiB("collect", bookPath);
    long imported = peakGrowthKiB("import", bookPath);
    std::printf("peak memory growth (KiB): streamed read %ld, collected rows %ld, import %ld\n", streamed, collected,
                imported);
    std::printf("  row text + shared strings = %.0f KiB; streamed read %.2fx, collected rows %.2fx, import %.2fx\n",
                reference, streamed / reference, collected / reference, imported / reference);
    fs::remove_all(dir);
    return 0;
}

// The child's side of peakGrowthKiB. The parent scans the first number on standard output, so
// nothing else may be printed there ahead of it.
int memoryPhase(const std::string& phase, const std::string& path) {
    std::string bytes;
    if (FILE* f = std::fopen(path.c_str(), "rb")) {
        char buf[65536];
        std::size_t n;
        while ((n = std::fread(buf, 1, sizeof buf, f)) > 0) bytes.append(buf, n);
        std::fclose(f);
    }
    fs::path store = fs::path(path).parent_path() / "memory" / "customers.json";
    // Taken after the workbook's bytes are loaded, so that they do not count as growth of the
    // phase.
    long before = statusKiB("VmRSS:");
    if (phase == "stream") {
        readerPass(bytes);
    } else if (phase == "collect") {
        auto wb = xlsx::Workbook::openMemory(bytes);
        auto rows = wb->readRows(0);
        // Leaves without printing, which the parent reports as -1.
        if (!rows) return 1;
    } else {
        // Any phase other than the two above runs the import. Its store lies beside the workbook
        // in the parent's temporary directory, which the parent removes at the end.
        importInto(store, bytes);
    }
    // VmHWM is the highest resident size the process has reached, so memory the phase has already
    // freed still counts: a peak of 300,000 after a start at 60,000 prints 240000.
    std::printf("%ld\n", statusKiB("VmHWM:") - before);
    return 0;
}
