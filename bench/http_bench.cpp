// The HTTP layer's own costs: routing, query and path parsing, a keep-alive
// round trip over loopback, and the memory an idle connection holds.
#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <benchmark/benchmark.h>

#include <cstdio>
#include <cstring>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "loopback.h"
#include "http/percent.h"
#include "http/query.h"
#include "http/replies.h"
#include "http/router.h"
#include "http/server.h"
#include "http/url.h"

namespace {

// Measures in-process work first: routing, query lookup, percent decoding and path cleaning, each
// on input built before its timed loop. The last two benchmarks need real sockets, so each builds
// a RunningServer, which serves on its own thread, and connects to it from the benchmark thread. A
// reply is recognised by its last bytes rather than by its headers, so the handlers' bodies and
// the receive loops must change together. Resident memory is read from the process itself, which
// holds both ends of the connections.
http::Router serviceLikeRouter() {
    http::Router router;
    auto ok = [](http::ResponseWriter& w, http::Request&) { http::writeEmptyOK(w); };
    (void)router.handle("/api/customers", ok);
    (void)router.handle("/api/customers/", ok);
    (void)router.handle("/static/", ok);
    (void)router.handle("/", ok);
    return router;
}

void BM_RouterServe(benchmark::State& state) {
    http::Router router = serviceLikeRouter();
    http::Request r;
    r.method = "GET";
    // No registered pattern equals this path. It only extends "/api/customers/" by a 32-character
    // segment, so an exact lookup alone cannot find its handler.
    r.target = "/api/customers/0123456789abcdef0123456789abcdef";
    r.path = r.target;
    r.rawPath = r.target;
    for (auto _ : state) {
        // A new writer for each pass, so that no status or body carries over; building it is part
        // of the measured time.
        http::ResponseWriter w;
        router.serve(w, r);
        benchmark::DoNotOptimize(w.status());
    }
}
BENCHMARK(BM_RouterServe);

void BM_FirstQueryValue(benchmark::State& state) {
    // "page" is also the beginning of "pageSize", so a lookup has to compare whole keys. Both
    // stand behind two other pairs that must be passed over first.
    const std::string raw = "sort=name&filter=a%20b&page=3&pageSize=25";
    for (auto _ : state) {
        auto page = http::firstQueryValue(raw, "page");
        auto size = http::firstQueryValue(raw, "pageSize");
        benchmark::DoNotOptimize(page);
        benchmark::DoNotOptimize(size);
    }
}
BENCHMARK(BM_FirstQueryValue);

// A query value of many words and no escape: decoding it must stay linear
// in its length (the search for the next '%' or '+' once scanned the whole
// rest of the value from each '+').
void BM_DecodeManyWords(benchmark::State& state) {
    std::string value;
    // Three bytes a word: the largest size, 262,144 words, makes a value of 786,432 bytes in which
    // every third byte is a '+'.
    for (std::int64_t i = 0; i < state.range(0); ++i) value += "ab+";
    std::string out;
    for (auto _ : state) {
        benchmark::DoNotOptimize(http::percentDecodeInto(value, out, http::PlusMeans::space));
        benchmark::DoNotOptimize(out.data());
    }
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations()) * static_cast<std::int64_t>(value.size()));
    // N counts words, not bytes. The two differ by the constant factor 3, so the linear fit holds
    // for either.
    state.SetComplexityN(state.range(0));
}
BENCHMARK(BM_DecodeManyWords)->RangeMultiplier(4)->Range(1 << 10, 1 << 18)->Complexity(benchmark::oN);

void BM_CleanURLPath(benchmark::State& state) {
    const std::string p = "/api//customers/./x/../0123456789abcdef";
    for (auto _ : state) benchmark::DoNotOptimize(http::cleanURLPath(p));
}
BENCHMARK(BM_CleanURLPath);

using bench::connectLoopback;

// Owns a listening server and the thread that runs it, for the length of one scope. The thread's
// lambda keeps a pointer to this object, so the object must stay where it was built.
struct RunningServer {
    explicit RunningServer(http::Handler h) : server(std::move(h)) {
        // Port 0 lets the kernel pick a free port, which callers then read from server.port().
        // Listening comes before the thread starts, so the port is known once the constructor
        // returns.
        if (!server.listen("127.0.0.1", 0)) std::abort();
        thread = std::thread([this] { server.serve(); });
    }
    ~RunningServer() {
        // Stop comes before join, because join waits for serve() to return.
        server.stop();
        thread.join();
    }
    // Declared before the thread, so it is built first and destroyed last.
    http::Server server;
    std::thread thread;
};

// One request and its reply per iteration, on one keep-alive connection.
void BM_KeepAliveRoundTrip(benchmark::State& state) {
    RunningServer s([](http::ResponseWriter& w, http::Request&) { http::writeJSON(w, 200, "{\"ok\":true}"); });
    int fd = connectLoopback(s.server.port());
    const std::string req = "GET /api/customers?page=1 HTTP/1.1\r\nHost: x\r\nUser-Agent: bench\r\n\r\n";
    char buf[4096];
    for (auto _ : state) {
        // A short send counts as a failure too, since the server would wait for the rest of the
        // request.
        if (::send(fd, req.data(), req.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(req.size())) {
            state.SkipWithError("send failed");
            break;
        }
        // The reply is small and ends with the JSON line feed.
        std::size_t got = 0;
        for (;;) {
            // Appends behind what has already arrived, so an ending split over two reads is still
            // found.
            ssize_t n = ::recv(fd, buf + got, sizeof buf - got, 0);
            if (n <= 0) {
                state.SkipWithError("recv failed");
                break;
            }
            got += static_cast<std::size_t>(n);
            if (got >= 4 && std::memcmp(buf + got - 2, "}\n", 2) == 0) break;
        }
    }
    ::close(fd);
}
// The server works on another thread, whose processor time is not the benchmark thread's; the wall
// clock covers the whole round trip.
BENCHMARK(BM_KeepAliveRoundTrip)->UseRealTime();

long residentKiB() {
    std::ifstream status("/proc/self/status");
    std::string line;
    while (std::getline(status, line)) {
        // Cuts the six characters of the key; stol then skips the blanks and stops before the
        // unit, so "VmRSS:   5120 kB" gives 5120.
        if (line.rfind("VmRSS:", 0) == 0) return std::stol(line.substr(6));
    }
    return 0;
}

// Memory held per idle keep-alive connection (client sockets included, so an
// upper bound), after one request on each.
void BM_IdleConnections(benchmark::State& state) {
    const int count = static_cast<int>(state.range(0));
    for (auto _ : state) {
        RunningServer s([](http::ResponseWriter& w, http::Request&) { w.write("ok"); });
        // Taken once the server is running, so that its start-up memory is not charged to the
        // connections.
        long before = residentKiB();
        std::vector<int> fds;
        const std::string req = "GET / HTTP/1.1\r\nHost: x\r\n\r\n";
        char buf[512];
        for (int i = 0; i < count; ++i) {
            int fd = connectLoopback(s.server.port());
            // Each connection takes two descriptors of this process, one per end, so 2,000 need
            // about 4,000. If a connect fails, the figures are worked out over those already open.
            if (fd < 0) break;
            fds.push_back(fd);
            ::send(fd, req.data(), req.size(), MSG_NOSIGNAL);
            std::size_t got = 0;
            while (got < 4 || std::memcmp(buf + got - 2, "ok", 2) != 0) {
                ssize_t n = ::recv(fd, buf + got, sizeof buf - got, 0);
                if (n <= 0) break;
                got += static_cast<std::size_t>(n);
            }
        }
        // Read while the sockets are still open, since closing them first would let the server
        // release what is being measured.
        long after = residentKiB();
        state.counters["connections"] = static_cast<double>(fds.size());
        state.counters["KiB_per_conn"] = fds.empty() ? 0.0 : static_cast<double>(after - before) / fds.size();
        for (int fd : fds) ::close(fd);
    }
}
// One pass only: a second could reuse memory freed by the first and show too little growth.
BENCHMARK(BM_IdleConnections)->Arg(2000)->Iterations(1)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
