#include "util/directory.h"

#include <gtest/gtest.h>

#include <string>

#include "support/fault_env.h"
#include "util/file_test_fixture.h"

namespace {

TEST_F(FileIoTest, MakeDirAllCreatesParentsWithMode) {
    const std::string deep = path("a/b/c");
    ASSERT_TRUE(util::makeDirAll(deep, 0755));
    EXPECT_TRUE(fs::is_directory(deep));
    EXPECT_EQ(modeOf(path("a")), 0755 & ~umaskValue());
    EXPECT_EQ(modeOf(deep), 0755 & ~umaskValue());
    EXPECT_TRUE(util::makeDirAll(deep, 0755));  // existing is fine
    EXPECT_TRUE(util::makeDirAll(deep + "/", 0755));
}

TEST_F(FileIoTest, MakeDirAllThroughARegularFile) {
    write(path("data"), "");
    EXPECT_EQ(util::makeDirAll(path("data"), 0755).error().message, "mkdir " + path("data") + ": not a directory");
    EXPECT_EQ(util::makeDirAll(path("data/sub/x"), 0755).error().message,
              "mkdir " + path("data") + ": not a directory");
}

// Each directory is made through the Env, so a failure there is reported
// for the element that could not be made, and nothing below it is tried.
TEST_F(FileIoTest, MakeDirAllFailureThroughTheEnv) {
    testsupport::FaultEnv env;
    env.mkdirErrno = EACCES;
    std::vector<std::string> created;
    const std::string deep = path("a/b");
    EXPECT_EQ(util::makeDirAll(deep, 0755, &created, env).error().message,
              "mkdir " + path("a") + ": permission denied");
    EXPECT_TRUE(created.empty());
    EXPECT_TRUE(entries().empty());
}

}  // namespace
