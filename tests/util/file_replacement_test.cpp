#include "util/file_replacement.h"

#include <gtest/gtest.h>

#include <atomic>
#include <csignal>
#include <fcntl.h>
#include <optional>
#include <span>
#include <string_view>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include "support/fault_env.h"
#include "util/file_test_fixture.h"

namespace {

TEST_F(FileIoTest, ReplaceFileCreatesWithModeAndLeavesNoTemporary) {
    const std::string p = path("customers.json");
    ASSERT_TRUE(util::replaceFile(p, "[]", 0644));
    EXPECT_EQ(read(p), "[]");
    EXPECT_EQ(modeOf(p), 0644 & ~umaskValue());
    EXPECT_EQ(entries(), std::vector<std::string>{"customers.json"});
}

// More pieces than one vectored write takes, some of them empty, and one
// large piece that a write may take only in part.
TEST_F(FileIoTest, ReplaceFileWritesPiecesInOrder) {
    const std::string p = path("customers.json");
    std::vector<std::string> texts;
    for (int i = 0; i < 3000; ++i) texts.push_back(i % 7 == 0 ? std::string() : std::to_string(i) + ",");
    texts.push_back(std::string(8 << 20, 'x'));
    texts.push_back("end");
    std::vector<std::string_view> pieces(texts.begin(), texts.end());
    std::string whole;
    for (const auto& t : texts) whole += t;
    ASSERT_TRUE(util::replaceFile(p, pieces, 0644));
    EXPECT_TRUE(read(p) == whole);
    EXPECT_EQ(entries(), std::vector<std::string>{"customers.json"});
}

// The replaced file is handed back still open: unnamed, with its old
// content, until the caller lets it go. A first save has nothing to hand.
TEST_F(FileIoTest, ReplaceFileHandsBackTheReplacedFile) {
    const std::string p = path("customers.json");
    util::Fd replaced;
    util::ReplaceHooks hooks;
    hooks.replaced = &replaced;
    ASSERT_TRUE(util::replaceFile(p, "first", 0644, hooks));
    EXPECT_FALSE(replaced);

    ASSERT_TRUE(util::replaceFile(p, "second!", 0644, hooks));
    ASSERT_TRUE(replaced);
    struct stat held {};
    ASSERT_EQ(::fstat(replaced.get(), &held), 0);
    EXPECT_EQ(held.st_nlink, 0u);
    EXPECT_EQ(held.st_size, 5);
    EXPECT_EQ(read(p), "second!");
    EXPECT_EQ(entries(), std::vector<std::string>{"customers.json"});
}

TEST_F(FileIoTest, ReplaceFileKeepsPermissionsOfExistingFile) {
    const std::string p = path("customers.json");
    write(p, "old content");
    ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
    ASSERT_TRUE(util::replaceFile(p, "new", 0644));
    EXPECT_EQ(read(p), "new");
    EXPECT_EQ(modeOf(p), 0600);
    ASSERT_EQ(::chmod(p.c_str(), 0640), 0);
    ASSERT_TRUE(util::replaceFile(p, "", 0644));
    EXPECT_EQ(read(p), "");
    EXPECT_EQ(modeOf(p), 0640);
}

TEST_F(FileIoTest, ReplaceFileFailuresLeaveOldFileAndNoTemporary) {
    const std::string p = path("customers.json");
    EXPECT_EQ(util::replaceFile(path("missing/customers.json"), "x", 0644).error().message,
              "open " + path("missing/customers.json") + ": no such file or directory");
    EXPECT_EQ(util::replaceFile(dir_.string(), "x", 0644).error().message, "open " + dir_.string() + ": is a directory");

    // A write that the file-size limit refuses fails part-way, even for root.
    write(p, "old");
    struct rlimit saved {};
    ASSERT_EQ(::getrlimit(RLIMIT_FSIZE, &saved), 0);
    auto* previous = std::signal(SIGXFSZ, SIG_IGN);
    struct rlimit small = saved;
    small.rlim_cur = 4096;
    ASSERT_EQ(::setrlimit(RLIMIT_FSIZE, &small), 0);
    auto st = util::replaceFile(p, std::string(10000, 'n'), 0644);
    ::setrlimit(RLIMIT_FSIZE, &saved);
    std::signal(SIGXFSZ, previous);

    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "write " + p + ": file too large");
    EXPECT_EQ(read(p), "old");
    EXPECT_EQ(entries(), std::vector<std::string>{"customers.json"});
}

// Every step of a replacement goes through the Env: whichever fails, the
// failure names its step and the old file stays whole, with no temporary
// file left beside it.
struct StepFailure {
    const char* step;
    std::atomic<int> testsupport::FaultEnv::*fault;
    int err;
    std::string message;  // with "P" standing for the file's path
};

TEST_F(FileIoTest, ReplaceFileStepFailuresLeaveTheOldFileWhole) {
    const std::vector<StepFailure> cases = {
        {"temporary file", &testsupport::FaultEnv::openErrno, EMFILE, "open P: too many open files"},
        {"write", &testsupport::FaultEnv::writeErrno, ENOSPC, "write P: no space left on device"},
        {"flush", &testsupport::FaultEnv::fsyncErrno, EIO, "write P: input/output error"},
        {"rename", &testsupport::FaultEnv::renameErrno, EXDEV, "rename T P: invalid cross-device link"},
    };
    const std::string p = path("customers.json");
    for (const StepFailure& c : cases) {
        write(p, "old");
        testsupport::FaultEnv env;
        (env.*c.fault) = c.err;
        util::ReplaceHooks hooks;
        hooks.env = &env;
        const auto st = util::replaceFile(p, "new content", 0644, hooks);
        ASSERT_FALSE(st) << c.step;
        std::string expected = c.message;
        expected.replace(expected.find('P'), 1, p);
        if (const auto t = expected.find(" T "); t != std::string::npos) {
            // The temporary file's name is random: only its form is known.
            const auto& got = st.error().message;
            ASSERT_TRUE(got.starts_with("rename " + p + ".")) << got;
            expected.replace(t + 1, 1, got.substr(7, got.find(' ', 7) - 7));
        }
        EXPECT_EQ(st.error().message, expected) << c.step;
        EXPECT_EQ(read(p), "old") << c.step;
        EXPECT_EQ(entries(), std::vector<std::string>{"customers.json"}) << c.step;
    }
}

// A temporary file that cannot be removed after a failure is left for the
// next start to find; the failure itself is still the one reported.
TEST_F(FileIoTest, ReplaceFileKeepsReportingTheFailureWhenCleanUpFails) {
    const std::string p = path("customers.json");
    write(p, "old");
    testsupport::FaultEnv env;
    env.writeErrno = ENOSPC;
    env.unlinkErrno = EBUSY;
    util::ReplaceHooks hooks;
    hooks.env = &env;
    EXPECT_EQ(util::replaceFile(p, "new", 0644, hooks).error().message, "write " + p + ": no space left on device");
    EXPECT_EQ(read(p), "old");
    EXPECT_EQ(util::leftTemporaries(p).size(), 1u);
}

TEST_F(FileIoTest, ReplaceFileInReadOnlyDirectoryIsDenied) {
    if (::geteuid() == 0) GTEST_SKIP() << "permission bits do not bind root";
    const std::string p = path("customers.json");
    write(p, "old");
    ASSERT_EQ(::chmod(dir_.c_str(), 0555), 0);
    auto st = util::replaceFile(p, "new", 0644);
    ::chmod(dir_.c_str(), 0755);
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().message, "open " + p + ": permission denied");
    EXPECT_EQ(read(p), "old");
}

}  // namespace

namespace {

// A swapping replacement leaves the old content under the temporary name,
// and the next one writes over it only where it differs. Whatever the
// spare held, the file ends up with exactly the new content.
struct ReuseCase {
    const char* name;
    std::string old, next;
};

class FileReplacementTest : public FileIoTest {
protected:
    static ino_t inodeOf(const std::string& p) {
        struct stat st {};
        EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
        return st.st_ino;
    }
    static std::vector<std::string_view> split(const std::string& text, std::size_t step) {
        std::vector<std::string_view> pieces;
        for (std::size_t at = 0; at < text.size(); at += step) pieces.push_back(std::string_view(text).substr(at, step));
        pieces.push_back({});  // an empty piece anywhere changes nothing
        return pieces;
    }
    // Writes `content` as a swapping replacement would and returns the spare
    // it leaves, which holds what the file held before.
    std::string swapIn(const std::string& p, const std::string& content, std::string spare = {}) {
        std::optional<util::FileReplacement> file;
        if (!spare.empty()) file = util::FileReplacement::reuse(p, spare);
        if (!file) {
            ::unlink(spare.c_str());
            auto made = util::FileReplacement::begin(p, 0644);
            EXPECT_TRUE(made);
            file = std::move(*made);
        }
        const auto pieces = split(content, 7);
        EXPECT_TRUE(file->write(pieces));
        std::string left;
        util::ReplaceHooks hooks;
        hooks.spare = &left;
        EXPECT_TRUE(file->commit(hooks));
        return left;
    }
};

TEST_F(FileReplacementTest, SwapLeavesTheOldContentAsSpareAndReuseWritesExactly) {
    const std::string big(300000, 'a');
    const std::vector<ReuseCase> cases = {
        {"appended", "[\n{a},\n{b}\n]", "[\n{a},\n{b},\n{c}\n]"},
        {"shorter", "[\n{a},\n{b},\n{c}\n]", "[\n{a}\n]"},
        {"same", "[\n{a}\n]", "[\n{a}\n]"},
        {"first byte differs", "x123456789", "y123456789"},
        {"last byte differs", "0123456789", "012345678X"},
        {"from empty", "", "[]"},
        {"to empty", "[\n{a}\n]", ""},
        {"large, changed past a read's chunk", big + "tail", big + "b" + big},
    };
    for (const ReuseCase& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string p = path("customers.json");
        write(p, "before");
        std::string spare = swapIn(p, c.old);
        ASSERT_FALSE(spare.empty());
        EXPECT_EQ(read(spare), "before");
        spare = swapIn(p, c.old, spare);
        const ino_t reused = inodeOf(spare);  // holds "before", about to hold c.next
        spare = swapIn(p, c.next, spare);
        EXPECT_EQ(inodeOf(p), reused);
        EXPECT_TRUE(read(p) == c.next);
        EXPECT_TRUE(read(spare) == c.old);
        ASSERT_EQ(::unlink(spare.c_str()), 0);
        EXPECT_EQ(entries(), std::vector<std::string>{"customers.json"});
    }
}

// A spare that someone still reads, having opened it while it was the
// file, is never written over: they keep reading the version they opened.
// Nor is a spare that is gone, or one that a directory has replaced.
TEST_F(FileReplacementTest, SpareOpenElsewhereOrGoneIsNotReused) {
    const std::string p = path("customers.json");
    write(p, "version one");
    const int reader = ::open(p.c_str(), O_RDONLY);
    ASSERT_GE(reader, 0);
    const std::string spare = swapIn(p, "version two");
    ASSERT_EQ(read(spare), "version one");
    EXPECT_FALSE(util::FileReplacement::reuse(p, spare));
    ::close(reader);
    EXPECT_EQ(read(spare), "version one");

    EXPECT_FALSE(util::FileReplacement::reuse(p, path("customers.json.gone.tmp")));
    ASSERT_EQ(::unlink(p.c_str()), 0);
    ASSERT_EQ(::mkdir(p.c_str(), 0755), 0);
    EXPECT_FALSE(util::FileReplacement::reuse(p, spare));
    EXPECT_EQ(read(spare), "version one");
}

// With no file to swap with, the new one is renamed in place and no spare
// is left; the permission bits of an existing file are kept by a swap too.
TEST_F(FileReplacementTest, SwapWithoutAFileRenamesAndKeepsPermissions) {
    const std::string p = path("customers.json");
    EXPECT_EQ(swapIn(p, "first"), "");
    EXPECT_EQ(read(p), "first");
    ASSERT_EQ(::chmod(p.c_str(), 0600), 0);
    const std::string spare = swapIn(p, "second");
    EXPECT_EQ(modeOf(p), 0600);
    ASSERT_EQ(::chmod(p.c_str(), 0640), 0);  // changed while the spare waits
    const std::string next = swapIn(p, "third", spare);
    EXPECT_EQ(read(p), "third");
    EXPECT_EQ(modeOf(p), 0640);
    ::unlink(next.c_str());
}

TEST_F(FileReplacementTest, FailedSwapIsARenameFailureAndLeavesNoTemporary) {
    const std::string p = path("customers.json");
    write(p, "old");
    testsupport::FaultEnv env;
    env.exchangeErrno = EXDEV;
    auto file = util::FileReplacement::begin(p, 0644);
    ASSERT_TRUE(file);
    const std::string_view content = "new";
    ASSERT_TRUE(file->write(std::span<const std::string_view>(&content, 1)));
    std::string spare = "untouched";
    util::ReplaceHooks hooks;
    hooks.env = &env;
    hooks.spare = &spare;
    auto st = file->commit(hooks);
    ASSERT_FALSE(st);
    EXPECT_TRUE(st.error().message.starts_with("rename " + p + ".")) << st.error().message;
    EXPECT_TRUE(st.error().message.ends_with(".tmp " + p + ": invalid cross-device link")) << st.error().message;
    EXPECT_EQ(spare, "");
    EXPECT_EQ(read(p), "old");
    EXPECT_EQ(entries(), std::vector<std::string>{"customers.json"});
}

}  // namespace

namespace {

// Only names a replacement of this very file makes, and only files nobody
// has open: a save in progress elsewhere keeps its temporary file.
TEST_F(FileIoTest, LeftTemporariesAreOursAndUnopened) {
    const std::string p = path("customers.json");
    write(p, "[]");
    const std::vector<std::string> names = {
        "customers.json.0123456789abcdef.tmp",  // left: found
        "customers.json.fedcba9876543210.tmp",  // open below: kept
        "customers.json.0123456789ABCDEF.tmp",  // not a name we make
        "customers.json.0123456789abcde.tmp",
        "customers.json.0123456789abcdefg.tmp",
        "customers.json.bak",
        "other.json.0123456789abcdef.tmp",
    };
    for (const std::string& name : names) write(path(name), "old");
    ASSERT_EQ(::mkdir(path("customers.json.aaaaaaaaaaaaaaaa.tmp").c_str(), 0755), 0);
    const int open = ::open(path(names[1]).c_str(), O_RDONLY);
    ASSERT_GE(open, 0);
    EXPECT_EQ(util::leftTemporaries(p), std::vector<std::string>{path(names[0])});
    ::close(open);
    auto found = util::leftTemporaries(p);
    std::sort(found.begin(), found.end());
    EXPECT_EQ(found, (std::vector<std::string>{path(names[0]), path(names[1])}));
    EXPECT_EQ(util::leftTemporaries(path("missing/customers.json")), std::vector<std::string>{});
}

}  // namespace

namespace {

// Asking whether a spare is open elsewhere takes a lease for a moment; a
// process that opens the spare just then breaks that lease, and the notice
// of the break must not end this process.
TEST_F(FileIoTest, SpareOpenedMeanwhileDoesNotEndTheProcess) {
    const std::string p = path("customers.json");
    const std::string spare = path("customers.json.0123456789abcdef.tmp");
    write(p, "[]");
    write(spare, "old");
    const pid_t opener = ::fork();
    ASSERT_GE(opener, 0);
    if (opener == 0) {
        ::prctl(PR_SET_PDEATHSIG, SIGKILL);  // never outlives a failed test
        for (;;) {
            const int fd = ::open(spare.c_str(), O_RDONLY | O_NONBLOCK);
            if (fd >= 0) ::close(fd);
        }
    }
    int refused = 0;
    int taken = 0;
    for (int i = 0; i < 20000; ++i) {
        if (util::FileReplacement::reuse(p, spare)) {
            ++taken;  // and dropped, which removes it: made anew
            write(spare, "old");
        } else {
            ++refused;
        }
    }
    ::kill(opener, SIGKILL);
    ::waitpid(opener, nullptr, 0);
    EXPECT_GT(refused, 0);
    EXPECT_GT(taken, 0);
}

}  // namespace
