/*
 * Checks the file operations that the rest of the code reaches through an Env, and the helpers
 * built on them. The first tests use a FaultEnv, whose fields shorten writes or make a call fail
 * with a chosen errno, to see how writeAll and readExactlyAt carry on or word the failure. The
 * others run the default Env against a real scratch directory. Its plain operations answer with a
 * bare errno, while the helpers and openUnnamedFile answer with a message.
 */
#include "util/env.h"

#include <gtest/gtest.h>
#include <fcntl.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "support/fault_env.h"
#include "support/temp_dir.h"

namespace {

TEST(EnvWriteAll, WritesEverythingThroughShortWrites) {
    testsupport::TempDir dir;
    testsupport::FaultEnv env;
    // At most 3 bytes go through per call, so the 10 bytes take 3 + 3 + 3 + 1, the 4 writes
    // expected below.
    env.writeLimit = 3;
    auto fd = env.open(dir / "f", O_WRONLY | O_CREAT | O_EXCL, 0600);
    ASSERT_TRUE(fd);
    const std::string text = "0123456789";
    ASSERT_TRUE(util::writeAll(env, fd->get(), text.data(), text.size(), "f"));
    EXPECT_EQ(env.writes.load(), 4u);
    EXPECT_EQ(testsupport::readFile(dir / "f"), text);
}

TEST(EnvFailures, AreWordedByTheStepWithTheSystemsReason) {
    testsupport::TempDir dir;
    testsupport::FaultEnv env;
    auto fd = env.open(dir / "f", O_RDWR | O_CREAT, 0600);
    ASSERT_TRUE(fd);
    char buf[4] = {};

    env.writeErrno = ENOSPC;
    auto written = util::writeAll(env, fd->get(), "abc", 3, "the file");
    ASSERT_FALSE(written);
    EXPECT_EQ(written.error().message, "write the file: no space left on device");
    // A fault stays in force until its field is set back to 0. The refused write stored nothing,
    // so the file is still empty and reading 1 byte from it meets the end.
    env.writeErrno = 0;

    // A file shorter than asked is a failure of its own.
    auto shortRead = util::readExactlyAt(env, fd->get(), 0, buf, 1, "the file");
    ASSERT_FALSE(shortRead);
    EXPECT_EQ(shortRead.error().message, "read the file: unexpected end of file");

    env.preadErrno = EIO;
    auto read = util::readExactlyAt(env, fd->get(), 0, buf, 1, "the file");
    ASSERT_FALSE(read);
    EXPECT_EQ(read.error().message, "read the file: input/output error");
}

TEST(PosixEnv, OpensUnnamedFilesAndReportsMissingDirectories) {
    testsupport::TempDir dir;
    util::Env& env = util::Env::Default();
    auto file = env.openUnnamedFile(dir.path().string());
    ASSERT_TRUE(file);
    ASSERT_TRUE(util::writeAll(env, file->get(), "xyz", 3, "tmp"));
    char back[3];
    ASSERT_TRUE(util::readExactlyAt(env, file->get(), 0, back, 3, "tmp"));
    EXPECT_EQ(std::string(back, 3), "xyz");
    // Checked while the descriptor is still open and its bytes have been read back, so the file
    // exists but has no name in the directory.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));

    auto missing = env.openUnnamedFile("/nonexistent-dir-for-env-test");
    ASSERT_FALSE(missing);
    EXPECT_EQ(missing.error().message, "open /nonexistent-dir-for-env-test: no such file or directory");
}

TEST(PosixEnv, TemporaryDirectoryPrefersTheGivenOneThenTmpdir) {
    util::Env& env = util::Env::Default();
    const char* old = std::getenv("TMPDIR");
    // Copied into a string because the setenv calls below may invalidate the pointer that getenv
    // returned.
    const std::string saved = old ? old : "";
    ::setenv("TMPDIR", "/from/env", 1);
    EXPECT_EQ(env.temporaryDirectory("/given"), "/given");
    EXPECT_EQ(env.temporaryDirectory(), "/from/env");
    ::setenv("TMPDIR", "", 1);
    // An empty TMPDIR counts as unset, so the answer is /tmp and not an empty path.
    EXPECT_EQ(env.temporaryDirectory(), "/tmp");
    ::unsetenv("TMPDIR");
    EXPECT_EQ(env.temporaryDirectory(), "/tmp");
    if (old) ::setenv("TMPDIR", saved.c_str(), 1);
}

TEST(PosixEnv, RandomBytesDiffer) {
    util::Env& env = util::Env::Default();
    unsigned char a[32] = {}, b[32] = {};
    ASSERT_TRUE(env.fillRandom(a, sizeof a));
    ASSERT_TRUE(env.fillRandom(b, sizeof b));
    // Both buffers start as zeros, so a fill that reports success without writing is caught too.
    // Two random 32-byte values agree by chance only once in 2^256.
    EXPECT_NE(std::string(reinterpret_cast<char*>(a), sizeof a), std::string(reinterpret_cast<char*>(b), sizeof b));
}

TEST(PosixEnv, RenameExchangeUnlinkAndMkdirAnswerTheirErrno) {
    testsupport::TempDir dir;
    util::Env& env = util::Env::Default();
    ASSERT_TRUE(env.mkdir(dir / "d", 0755));
    EXPECT_EQ(env.mkdir(dir / "d", 0755).error(), EEXIST);
    testsupport::writeFile(dir / "a", "A");
    testsupport::writeFile(dir / "b", "B");
    // The exchange leaves B in a and A in b, so the rename that follows carries B to c.
    ASSERT_TRUE(env.exchange(dir / "a", dir / "b"));
    EXPECT_EQ(testsupport::readFile(dir / "a"), "B");
    ASSERT_TRUE(env.rename(dir / "a", dir / "c"));
    EXPECT_EQ(testsupport::readFile(dir / "c"), "B");
    ASSERT_TRUE(env.unlink(dir / "c"));
    EXPECT_EQ(env.unlink(dir / "c").error(), ENOENT);
    EXPECT_EQ(env.rename(dir / "c", dir / "e").error(), ENOENT);
}

}  // namespace
