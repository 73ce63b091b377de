// The real service, with other programs editing its data file: after each
// edit the very next request answers as the file now is.
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include "support/outside_edits.h"
#include "support/temp_dir.h"
#include "system/service_process.h"

namespace {

TEST(ServiceBinaryOutsideEdits, NextRequestAnswersAsTheFileIsNow) {
    if (systemtest::portInUse()) GTEST_SKIP() << "port 8080 is in use on this machine";
    testsupport::TempDir dir;
    // As root the service runs as an unprivileged user, so that a file made
    // unreadable is unreadable to it.
    const bool unprivileged = ::geteuid() == 0;
    ASSERT_EQ(::chmod(dir.path().c_str(), 0777), 0);
    systemtest::ServiceProcess service(dir.path(), unprivileged);
    ASSERT_TRUE(service.waitReady());

    const std::uint16_t port = systemtest::kPort;
    for (const char* name : {"Ann", "Bob"}) {
        auto created = testsupport::roundTrip(
            port, testsupport::buildRequest("POST", "/api/customers", {{"Content-Type", "application/json"}},
                                            std::string("{\"customerName\":\"") + name + "\"}"));
        ASSERT_TRUE(created && created->status == 201) << (created ? created->raw : "no reply");
    }
    const std::string dataFile = dir / "data/customers.json";
    std::string previousFailure;  // what the disk does not show to root
    for (const auto& edit : testsupport::outsideEdits()) {
        if (edit.needsUnprivilegedService && !unprivileged && ::geteuid() == 0) continue;
        testsupport::expectServedAsOnDisk(port, dataFile, "./data/customers.json", "before: " + edit.name,
                                          previousFailure);
        if (edit.stage) testsupport::writeFile(dir / "stage.json", edit.stage(testsupport::readFile(dataFile)));
        ASSERT_EQ(testsupport::runShell(dir.path().string(), edit.command), 0) << edit.command;
        testsupport::expectServedAsOnDisk(port, dataFile, "./data/customers.json", edit.name, edit.failure);
        previousFailure = edit.failure;
    }
    // Changes still land on the file as it is now.
    auto created = testsupport::roundTrip(
        port, testsupport::buildRequest("POST", "/api/customers", {{"Content-Type", "application/json"}},
                                        std::string("{\"customerName\":\"Hal\"}")));
    ASSERT_TRUE(created && created->status == 201) << (created ? created->raw : "no reply");
    auto stored = models::decodeCustomerFile(testsupport::readFile(dataFile));
    ASSERT_TRUE(stored);
    ASSERT_EQ(stored->size(), 2u);
    EXPECT_EQ((*stored)[0].CustomerName, "Gus");
    EXPECT_EQ((*stored)[1].CustomerName, "Hal");
}

}  // namespace
