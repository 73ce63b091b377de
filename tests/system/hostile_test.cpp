// The real service under hostile input: each attack gets its clear reply,
// the service's peak memory during the attack stays under the attack's
// bound, and a normal request is answered afterwards.
//
// One service runs all attacks; before each, its peak resident size is
// reset (/proc/<pid>/clear_refs), so VmHWM afterwards is that attack's peak.
#include <gtest/gtest.h>

#include <unistd.h>

#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "support/http_client.h"
#include "support/temp_dir.h"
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

// What an attack sees: the port of the running service.
struct Target {
    std::uint16_t port = systemtest::kPort;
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

const Attack kAttacks[] = {
    {"MalformedRequestLine", malformedRequestLine, 64 * kMiB},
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

    attack.run(Target{});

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
