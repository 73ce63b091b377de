/*
 * Checks path cleaning and parent directories against a table of strings, and the missing-path
 * test against real entries in the fixture's scratch directory.
 */
#include "util/paths.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "util/file_test_fixture.h"

namespace {

struct CleanCase {
    std::string in, clean, dir;
};

TEST(PathTest, CleanAndDirName) {
    const std::vector<CleanCase> cases = {
        {"./data/customers.json", "data/customers.json", "data"},
        {"customers.json", "customers.json", "."},
        {"", ".", "."},
        {"/customers.json", "/customers.json", "/"},
        {"/a/b/c", "/a/b/c", "/a/b"},
        {"a//b/./c/", "a/b/c", "a/b/c"},
        {"a/b/../c", "a/c", "a/b/.."},
        {"../x/y", "../x/y", "../x"},
        {"/../a", "/a", "/.."},
        {"./", ".", "."},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(util::cleanPath(c.in), c.clean) << c.in;
        // The dir column is cleaned before comparing, so it may hold the parent as cut from the
        // raw input: for a/b/../c that is a/b/.., which cleans to a.
        EXPECT_EQ(util::dirName(c.in), util::cleanPath(c.dir)) << c.in;
    }
}

TEST_F(FileIoTest, IsMissingOnlyForNonexistentPaths) {
    write(path("f"), "x");
    EXPECT_TRUE(util::isMissing(path("none")));
    EXPECT_FALSE(util::isMissing(path("f")));
    EXPECT_FALSE(util::isMissing(path("f") + "/x"));  // not a directory, not missing
}

}  // namespace
