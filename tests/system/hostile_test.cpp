// The real service under hostile input: each attack gets its clear reply,
// the service's peak memory during the attack stays under the attack's
// bound, and a normal request is answered afterwards.
//
// One service runs all attacks; before each, its peak resident size is
// reset (/proc/<pid>/clear_refs), so VmHWM afterwards is that attack's peak.
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "support/http_client.h"
#include "support/temp_dir.h"
#include "system/held_files.h"
#include "system/service_process.h"

namespace {

constexpr std::size_t kMiB = 1024 * 1024;

// Peak resident size of a process since its last reset, in bytes.
std::optional<std::size_t> peakResident(pid_t pid) {
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    while (std::getline(status, line)) {
        if (line.rfind("VmHWM:", 0) == 0) return static_cast<std::size_t>(std::stoull(line.substr(6))) * 1024;
    }
    return std::nullopt;
}

bool resetPeak(pid_t pid) {
    std::ofstream refs("/proc/" + std::to_string(pid) + "/clear_refs");
    refs << "5";
    refs.flush();
    return static_cast<bool>(refs);
}

// What an attack sees: the port and process of the running service.
struct Target {
    std::uint16_t port = systemtest::kPort;
    pid_t pid = -1;
};

struct Attack {
    const char* name;
    // Runs the attack and checks its replies with gtest assertions.
    std::function<void(const Target&)> run;
    // Peak resident size of the service the attack may cause.
    std::size_t peakBound;
};

// A request no client in normal use sends, answered plainly: the baseline
// row, and the shape of the others.
void malformedRequestLine(const Target& target) {
    auto reply = testsupport::roundTrip(target.port, "GET\r\n\r\n");
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
}

// A large upload that is not a workbook: received into one unnamed file and
// read from there, never copied to a second one (the service inherits the
// test's temporary directory).
void largeUploadSpooledOnce(const Target& target) {
    constexpr std::size_t kSize = 24 * kMiB;
    std::string junk(kSize, '\0');
    for (std::size_t i = 0; i < kSize; ++i) junk[i] = static_cast<char>((i * 2654435761u) >> 13);
    const std::string boundary = "hostileSpool1";
    const std::string request = testsupport::buildRequest(
        "POST", "/api/customers/import", {{"Content-Type", "multipart/form-data; boundary=" + boundary}},
        "--" + boundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.xlsx\"\r\n\r\n" + junk +
            "\r\n--" + boundary + "--\r\n");
    const auto tmp = std::filesystem::temp_directory_path();
    const auto before = systemtest::heldFilesIn(target.pid, tmp).inodes;

    std::atomic<bool> done = false;
    std::optional<testsupport::Response> reply;
    std::thread client([&] {
        reply = testsupport::roundTrip(target.port, request);
        done = true;
    });
    std::uint64_t peakBytes = 0;
    std::size_t peakNamed = 0;
    while (!done) {
        const auto held = systemtest::heldFilesIn(target.pid, tmp, before);
        peakBytes = std::max(peakBytes, held.bytes);
        peakNamed = std::max(peakNamed, held.named);
        std::this_thread::sleep_for(std::chrono::microseconds(500));
    }
    client.join();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 400);
    EXPECT_NE(reply->body.find("Unable to open Excel file"), std::string::npos) << reply->body;
    std::printf("[ hostile  ] LargeUploadSpooledOnce: temporary disk %llu MiB for a %zu MiB upload\n",
                static_cast<unsigned long long>(peakBytes / kMiB), kSize / kMiB);
    EXPECT_LE(peakBytes, request.size()) << "the upload was copied";
    EXPECT_EQ(peakNamed, 0u) << "a temporary file had a name";
}

const Attack kAttacks[] = {
    {"MalformedRequestLine", malformedRequestLine, 64 * kMiB},
    {"LargeUploadSpooledOnce", largeUploadSpooledOnce, 64 * kMiB},
};

class Hostile : public ::testing::TestWithParam<Attack> {
protected:
    static void SetUpTestSuite() {
        if (systemtest::portInUse()) return;
        dir_ = std::make_unique<testsupport::TempDir>();
        service_ = std::make_unique<systemtest::ServiceProcess>(dir_->path());
        if (!service_->waitReady()) service_.reset();
    }
    static void TearDownTestSuite() {
        service_.reset();
        dir_.reset();
    }

    static inline std::unique_ptr<testsupport::TempDir> dir_;
    static inline std::unique_ptr<systemtest::ServiceProcess> service_;
};

TEST_P(Hostile, AnsweredWithinItsMemoryAndServiceGoesOn) {
    if (!service_) GTEST_SKIP() << "the service could not be started on port 8080";
    const Attack& attack = GetParam();
    const pid_t pid = service_->pid();
    if (!resetPeak(pid)) GTEST_SKIP() << "this kernel cannot reset a process's peak memory";

    attack.run(Target{systemtest::kPort, pid});

    auto peak = peakResident(pid);
    ASSERT_TRUE(peak) << "the service is gone";
    EXPECT_LE(*peak, attack.peakBound) << attack.name << ": peak " << *peak / kMiB << " MiB";
    std::printf("[ hostile  ] %s: peak %zu MiB\n", attack.name, *peak / kMiB);

    auto normal = testsupport::roundTrip(systemtest::kPort, testsupport::buildRequest("GET", "/api/customers"));
    ASSERT_TRUE(normal) << "no answer after " << attack.name;
    EXPECT_EQ(normal->status, 200);
}

INSTANTIATE_TEST_SUITE_P(Attacks, Hostile, ::testing::ValuesIn(kAttacks),
                         [](const ::testing::TestParamInfo<Attack>& info) { return std::string(info.param.name); });

}  // namespace
