// The running service answers as the data file is after every edit another
// program makes to it, watching the file or reading it every time.
#include <gtest/gtest.h>

#include <unistd.h>

#include "server/app.h"
#include "support/outside_edits.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace {

class ServiceOutsideEditTest : public ::testing::TestWithParam<bool> {};

TEST_P(ServiceOutsideEditTest, NextRequestAnswersAsTheFileIsNow) {
    testsupport::TempDir dir;
    server::AppConfig config;
    config.dataFile = dir / "data/customers.json";
    config.staticDir = dir / "frontend";
    config.watchDataFile = GetParam();
    testsupport::TestServer server{server::buildService(config)};
    const std::uint16_t port = server.port();

    for (const char* name : {"Ann", "Bob"}) {
        auto created = testsupport::roundTrip(
            port, testsupport::buildRequest("POST", "/api/customers", {{"Content-Type", "application/json"}},
                                            std::string("{\"customerName\":\"") + name + "\"}"));
        ASSERT_TRUE(created && created->status == 201);
    }
    int skipped = 0;
    for (const auto& edit : testsupport::outsideEdits()) {
        // Permission bits do not bind root; the real binary's test runs
        // these as an unprivileged user.
        if (edit.needsUnprivilegedService && ::geteuid() == 0) {
            ++skipped;
            continue;
        }
        testsupport::expectServedAsOnDisk(port, config.dataFile, config.dataFile, "before: " + edit.name);
        if (edit.stage) testsupport::writeFile(dir / "stage.json", edit.stage(testsupport::readFile(config.dataFile)));
        ASSERT_EQ(testsupport::runShell(dir.path().string(), edit.command), 0) << edit.command;
        testsupport::expectServedAsOnDisk(port, config.dataFile, config.dataFile, edit.name, edit.failure);
    }
    RecordProperty("skipped_as_root", skipped);
}

INSTANTIATE_TEST_SUITE_P(Modes, ServiceOutsideEditTest, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "Watched" : "ReadEveryTime"; });

}  // namespace
