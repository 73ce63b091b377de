// A durable write puts the whole content in place or leaves the file as it
// was; the caller chooses a rename or a swap that keeps the old file as a
// spare, and hears of the steps it needs to.
#include "util/durable_file.h"

#include <gtest/gtest.h>

#include <stdlib.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <span>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "support/fault_env.h"
#include "util/file_test_fixture.h"

using namespace std::chrono_literals;

namespace {

// The using-declaration is needed because the overload below would otherwise hide the fixture's
// own write, which takes a path and a text.
class DurableFileTest : public FileIoTest {
protected:
    using FileIoTest::write;
    // Wraps one text as a span of a single piece. The span points at the parameter itself, so it
    // is valid only during this call.
    static auto write(util::DurableFile& file, std::string_view text, util::Placement placement,
                      const util::DurableWriteHooks& hooks = {}) {
        return file.write(std::span<const std::string_view>(&text, 1), placement, hooks);
    }
};

// Each placement is taken through three writes. With Rename the directory holds 1 file after the
// second and third; with Swap it holds 2, the current file and the previous one kept as a spare.
TEST_F(DurableFileTest, PlacementDecidesWhetherTheOldFileStaysAsASpare) {
    struct Case {
        util::Placement placement;
        std::size_t besideTheFile;  // files in the directory after the second write
    };
    for (const Case& c : {Case{util::Placement::Rename, 1}, Case{util::Placement::Swap, 2}}) {
        // Starts each placement without files from the one before; the first write has to make the
        // directory again.
        fs::remove_all(dir_ / "data");
        util::DurableFile file(path("data/customers.json"), util::Env::Default(), 30s);
        ASSERT_TRUE(write(file, "first", c.placement));
        ASSERT_TRUE(write(file, "second", c.placement));
        EXPECT_EQ(read(path("data/customers.json")), "second");
        EXPECT_EQ(entries("data").size(), c.besideTheFile);
        // The next write takes the spare and writes over it.
        ASSERT_TRUE(write(file, "third", c.placement));
        EXPECT_EQ(read(path("data/customers.json")), "third");
        // Still the same count: with Swap, a third file here would mean that spares pile up with
        // each write.
        EXPECT_EQ(entries("data").size(), c.besideTheFile);
        file.removeSpares();
        EXPECT_EQ(entries("data"), std::vector<std::string>{"customers.json"});
    }
}

// Two writes to one path show how often each hook is called: directoriesMade once, confirm and
// beforeRename once per write.
TEST_F(DurableFileTest, HooksHearOfNewDirectoriesAndOwnRenames) {
    const std::string p = path("a/b/customers.json");
    util::DurableFile file(p, util::Env::Default(), 30s);
    int dirsMade = 0;
    std::vector<std::string> confirmed;
    std::vector<std::string> renamed;
    util::DurableWriteHooks hooks;
    hooks.directoriesMade = [&] { ++dirsMade; };
    // Returning true lets the write go on; the next test returns false to stop it.
    hooks.confirm = [&](const std::string& target) {
        confirmed.push_back(target);
        return true;
    };
    hooks.beforeRename = [&](const std::string& tmp) { renamed.push_back(tmp); };
    ASSERT_TRUE(write(file, "one", util::Placement::Rename, hooks));
    ASSERT_TRUE(write(file, "two", util::Placement::Rename, hooks));
    // The first write has to make both a and b yet reports them in one call, and the second finds
    // them there and reports nothing.
    EXPECT_EQ(dirsMade, 1);
    EXPECT_EQ(confirmed, (std::vector<std::string>{p, p}));
    ASSERT_EQ(renamed.size(), 2u);
    // The hook gets the temporary name, which is the target's path, a dot, some varying part and
    // .tmp, so it lies in the same directory as the target.
    EXPECT_TRUE(renamed[0].starts_with(p + ".") && renamed[0].ends_with(".tmp")) << renamed[0];
    EXPECT_EQ(read(p), "two");
}

// Both failures come at the placement, so atPlacement is set in each, but stopped is set only when
// the confirm hook refused. That lets a caller tell a refusal from an I/O error.
TEST_F(DurableFileTest, FailuresLeaveTheFileAsItWas) {
    struct Case {
        const char* name;
        bool confirm;
        bool failFsync;
        bool stopped;
        std::string messageEnd;
    };
    const std::vector<Case> cases = {
        {"EditedMeanwhile", false, false, true, "resource temporarily unavailable"},
        {"FlushFails", true, true, false, "input/output error"},
    };
    for (const Case& c : cases) {
        const std::string p = path("customers.json");
        // The temporary stream is closed at the end of the statement, so the old content is on
        // file before the write under test begins.
        std::ofstream(p) << "old";
        testsupport::FaultEnv env;
        if (c.failFsync) env.fsyncErrno = EIO;
        util::DurableFile file(p, env, 30s);
        util::DurableWriteHooks hooks;
        hooks.confirm = [&](const std::string&) { return c.confirm; };
        auto written = write(file, "new", util::Placement::Swap, hooks);
        ASSERT_FALSE(written) << c.name;
        EXPECT_EQ(written.error().stopped, c.stopped) << c.name;
        EXPECT_TRUE(written.error().atPlacement) << c.name;
        EXPECT_TRUE(written.error().error.message.ends_with(c.messageEnd)) << c.name << ": " << written.error().error.message;
        EXPECT_EQ(read(p), "old") << c.name;
        // A failed write may keep a spare for later use, so the directory is compared only after
        // the spares are removed.
        file.removeSpares();
        EXPECT_EQ(entries(), std::vector<std::string>{"customers.json"}) << c.name;
    }
}

// The directories, the temporary file and its bytes are made through the
// Env too: a failure there is reported before anything is placed, and the
// file stays as it was.
TEST_F(DurableFileTest, FailuresBeforeThePlacementLeaveTheFileAsItWas) {
    struct Case {
        const char* name;
        std::string file;  // below the scratch directory
        // A pointer to member lets each row name the FaultEnv field to set, so one loop body
        // serves the three faults.
        std::atomic<int> testsupport::FaultEnv::*fault;
        int err;
        std::string message;  // "{P}" stands for the path of `file`, "{D}" for its directory
    };
    // The Directory row must come first: it expects the whole scratch directory to be empty, while
    // the other rows leave customers.json there.
    const std::vector<Case> cases = {
        {"Directory", "data/customers.json", &testsupport::FaultEnv::mkdirErrno, EROFS, "mkdir {D}: read-only file system"},
        {"TemporaryFile", "customers.json", &testsupport::FaultEnv::openErrno, EACCES, "open {P}: permission denied"},
        {"Write", "customers.json", &testsupport::FaultEnv::writeErrno, ENOSPC, "write {P}: no space left on device"},
    };
    for (const Case& c : cases) {
        const std::string p = path(c.file);
        // A path with a slash lies in a directory that does not exist yet, so there is no old file
        // to keep; for data/customers.json this is false.
        const bool existed = c.file.find('/') == std::string::npos;
        if (existed) std::ofstream(p) << "old";
        testsupport::FaultEnv env;
        (env.*c.fault) = c.err;
        util::DurableFile file(p, env, 30s);
        auto written = write(file, "new", util::Placement::Swap);
        ASSERT_FALSE(written) << c.name;
        EXPECT_FALSE(written.error().atPlacement) << c.name;
        std::string expected = c.message;
        // The expected message names the file the caller asked for, even though the step that
        // failed worked on a temporary one.
        if (auto at = expected.find("{P}"); at != std::string::npos) expected.replace(at, 3, p);
        if (auto at = expected.find("{D}"); at != std::string::npos) expected.replace(at, 3, path("data"));
        EXPECT_EQ(written.error().error.message, expected) << c.name;
        if (existed) {
            EXPECT_EQ(read(p), "old") << c.name;
            // removeSpares is not called here, unlike above: a write that fails before the
            // placement has to clear away its temporary file itself.
            EXPECT_EQ(entries(), std::vector<std::string>{"customers.json"}) << c.name;
        } else {
            EXPECT_TRUE(entries().empty()) << c.name;
        }
    }
}

}  // namespace
