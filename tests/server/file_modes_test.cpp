// The directories and the data file the service creates get their modes
// less the process's file-creation mask, whatever that mask is.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <string>

#include "server/app.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace {

// Keeps the permission bits together with the set-ID and sticky bits, and drops the file type. If
// stat fails, the zeroed struct yields mode 0, which matches none of the expected modes either.
mode_t modeOf(const std::string& path) {
    struct stat st {};
    EXPECT_EQ(::stat(path.c_str(), &st), 0) << path;
    return st.st_mode & 07777;
}

class CreatedModes : public ::testing::TestWithParam<mode_t> {
protected:
    // The mask belongs to the whole process, so the old one, which umask returns, is put back in
    // TearDown for the tests that follow.
    void SetUp() override { saved_ = ::umask(GetParam()); }
    void TearDown() override { ::umask(saved_); }

private:
    mode_t saved_ = 022;
};

TEST_P(CreatedModes, FollowTheMask) {
    const mode_t mask = GetParam();
    testsupport::TempDir dir;
    server::AppConfig config;
    config.dataFile = dir / "data/customers.json";
    config.staticDir = dir / "frontend";
    testsupport::TestServer server{server::buildService(config)};
    EXPECT_EQ(modeOf(config.staticDir), 0755 & ~mask);

    auto raw = testsupport::buildRequest("POST", "/api/customers", {{"Content-Type", "application/json"}},
                                         R"({"customerName":"a","intendedProduct":"b"})");
    auto reply = testsupport::roundTrip(server.port(), raw, false);
    ASSERT_TRUE(reply.has_value());
    ASSERT_EQ(reply->status, 201) << reply->raw;
    EXPECT_EQ(modeOf(dir / "data"), 0755 & ~mask);
    EXPECT_EQ(modeOf(config.dataFile), 0644 & ~mask);
}

// Masks 0 and 022 both expect 0755 and 0644, so mask 0 shows that no wider mode is requested; 077
// expects 0700 and 0600.
INSTANTIATE_TEST_SUITE_P(Masks, CreatedModes, ::testing::Values(mode_t{0}, mode_t{022}, mode_t{077}));

}  // namespace
