/*
 * Checks reading a whole file, and reading it only if it differs from content already held. Both
 * functions are run on real files and compared by content and by the exact error message. The
 * message starts with the step that failed, open or read, followed by the path and the system's
 * reason.
 */
#include "util/file_read.h"

#include <gtest/gtest.h>

#include <string>

#include "util/file_test_fixture.h"

namespace {

TEST_F(FileIoTest, ReadFileContentAndFailures) {
    // The explicit length keeps the zero byte and what follows; built from the literal alone, the
    // string would end after a.
    write(path("f"), std::string("a\0b", 3));
    EXPECT_EQ(*util::readFile(path("f")), std::string("a\0b", 3));
    write(path("empty"), "");
    EXPECT_EQ(*util::readFile(path("empty")), "");
    // A file whose size is not known ahead (reported as 0) is read whole.
    auto status = util::readFile("/proc/self/status");
    ASSERT_TRUE(status);
    EXPECT_NE(status->find("Name:"), std::string::npos);
    EXPECT_EQ(status->back(), '\n');

    EXPECT_EQ(util::readFile(path("none")).error().message, "open " + path("none") + ": no such file or directory");
    // A directory can be opened for reading, so the failure comes from the read and the message
    // says so.
    EXPECT_EQ(util::readFile(dir_.string()).error().message, "read " + dir_.string() + ": is a directory");
    EXPECT_EQ(util::readFile(path("f") + "/x").error().message, "open " + path("f") + "/x: not a directory");
}

TEST_F(FileIoTest, ReadFileIfChangedDetectsEveryDifference) {
    std::string base(300 * 1024, 'x');
    for (std::size_t i = 0; i < base.size(); ++i) base[i] = static_cast<char>('a' + i % 26);

    struct Case {
        std::string name;
        std::string onDisk;
    };
    std::vector<Case> cases = {{"same", base}};
    for (std::size_t at : {std::size_t{0}, base.size() / 2, base.size() - 1}) {
        std::string changed = base;
        // The base holds only the letters a to z, so # differs from the original byte at every
        // position tried.
        changed[at] = '#';
        cases.push_back({"one byte at " + std::to_string(at), changed});
    }
    cases.push_back({"shorter", base.substr(0, base.size() - 1)});
    cases.push_back({"longer", base + "!"});
    cases.push_back({"empty", ""});

    for (const auto& c : cases) {
        write(path("f"), c.onDisk);
        // A marker that shows whether out was written: equal content must leave it alone, and a
        // difference must replace it with the whole new content.
        std::string out = "untouched";
        auto changed = util::readFileIfChanged(path("f"), base, out);
        ASSERT_TRUE(changed) << c.name;
        EXPECT_EQ(*changed, c.onDisk != base) << c.name;
        EXPECT_EQ(out, c.onDisk != base ? c.onDisk : "untouched") << c.name;
    }
}

TEST_F(FileIoTest, ReadFileIfChangedFailures) {
    std::string out;
    // The known content is empty, yet a missing file is an error and not taken as equal to it.
    EXPECT_EQ(util::readFileIfChanged(path("none"), "", out).error().message,
              "open " + path("none") + ": no such file or directory");
    EXPECT_EQ(util::readFileIfChanged(dir_.string(), "", out).error().message,
              "read " + dir_.string() + ": is a directory");
}

}  // namespace
