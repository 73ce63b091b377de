#include "util/file_watch.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <functional>

#include "support/temp_dir.h"
#include "support/watch_flood.h"

namespace fs = std::filesystem;

namespace {

void writeRaw(const std::string& path, const std::string& content, int flags = O_TRUNC) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | flags, 0644);
    ASSERT_GE(fd, 0) << path;
    ASSERT_EQ(::write(fd, content.data(), content.size()), static_cast<ssize_t>(content.size()));
    ::close(fd);
}

class FileWatchTest : public ::testing::Test {
protected:
    testsupport::TempDir tmp;
    std::string dir = tmp / "data";
    std::string file = tmp / "data/customers.json";

    // The generation after draining; tells whether `step` moved it. A step
    // that moves it must also show in the queue before the drain, since
    // readers look there first.
    bool moves(util::FileWatch& watch, const std::function<void()>& step) {
        watch.drain();
        EXPECT_TRUE(watch.nothingQueued());
        const auto before = watch.generation();
        step();
        const bool queued = !watch.nothingQueued();
        watch.drain();
        const bool moved = watch.generation() != before;
        if (moved) {
            EXPECT_TRUE(queued);
        }
        return moved;
    }
};

TEST_F(FileWatchTest, EveryChangeOfTheFileOrItsDirectoryCounts) {
    fs::create_directory(dir);
    writeRaw(file, "[]");
    util::FileWatch watch(file);
    ASSERT_TRUE(watch.active());

    struct Step {
        const char* name;
        std::function<void()> run;
    };
    const std::vector<Step> steps = {
        {"rewrite in place", [&] { writeRaw(file, "[ ]"); }},
        {"append", [&] { writeRaw(file, "\n", O_APPEND); }},
        {"truncate", [&] { ASSERT_EQ(::truncate(file.c_str(), 1), 0); }},
        {"chmod", [&] { ASSERT_EQ(::chmod(file.c_str(), 0600), 0); }},
        {"replace by rename", [&] {
             writeRaw(dir + "/new", "[]");
             ASSERT_EQ(::rename((dir + "/new").c_str(), file.c_str()), 0);
         }},
        {"rename away", [&] { ASSERT_EQ(::rename(file.c_str(), (dir + "/gone").c_str()), 0); }},
        {"create", [&] { writeRaw(file, "[]"); }},
        {"delete", [&] { ASSERT_EQ(::unlink(file.c_str()), 0); }},
        {"directory chmod", [&] { ASSERT_EQ(::chmod(dir.c_str(), 0700), 0); }},
        {"directory removed", [&] { fs::remove_all(dir); }},
        {"directory created", [&] { fs::create_directory(dir); }},
        {"file in the new directory", [&] { writeRaw(file, "[]"); }},
        {"directory renamed away", [&] { fs::rename(dir, tmp / "old"); }},
        {"another directory moved in", [&] {
             fs::create_directory(tmp / "next");
             fs::rename(tmp / "next", dir);
         }},
        {"file in the moved-in directory", [&] { writeRaw(file, "[]"); }},
    };
    for (const Step& step : steps) {
        EXPECT_TRUE(moves(watch, step.run)) << step.name;
        EXPECT_TRUE(watch.active()) << step.name;
    }
    // The directory renamed away is not watched any more.
    EXPECT_FALSE(moves(watch, [&] { writeRaw(tmp / "old/customers.json", "x"); }));
}

TEST_F(FileWatchTest, OtherFilesAndOwnRenamesDoNotCount) {
    fs::create_directory(dir);
    writeRaw(file, "[]");
    util::FileWatch watch(file);
    ASSERT_TRUE(watch.active());

    EXPECT_FALSE(moves(watch, [&] { writeRaw(dir + "/other.json", "x"); }));
    EXPECT_FALSE(moves(watch, [&] { writeRaw(tmp / "beside", "x"); }));

    // Our own rename: announced, seen at the generation it happened.
    const std::string tmpFile = file + ".0123.tmp";
    writeRaw(tmpFile, "[ ]");
    watch.drain();
    const auto before = watch.generation();
    watch.expectRename(tmpFile);
    ASSERT_EQ(::rename(tmpFile.c_str(), file.c_str()), 0);
    watch.drain();
    EXPECT_EQ(watch.generation(), before);
    EXPECT_EQ(watch.takeOwnRename(), before);
    EXPECT_EQ(watch.takeOwnRename(), std::nullopt);

    // Someone else's rename of a file with that name is not ours.
    watch.expectRename(tmpFile);
    writeRaw(dir + "/theirs", "[]");
    EXPECT_TRUE(moves(watch, [&] { ASSERT_EQ(::rename((dir + "/theirs").c_str(), file.c_str()), 0); }));
    EXPECT_EQ(watch.takeOwnRename(), std::nullopt);
}

// Our own swap moves the file's old content to the temporary name in the
// same step: seen whole, it is our rename, at the generation it leaves.
// Anything else in between, or a swap nobody announced, counts.
TEST_F(FileWatchTest, OwnSwapIsOwnRename) {
    fs::create_directory(dir);
    writeRaw(file, "[]");
    util::FileWatch watch(file);
    ASSERT_TRUE(watch.active());
    const std::string tmpFile = file + ".0123.tmp";
    auto swap = [&] { ASSERT_EQ(::renameat2(AT_FDCWD, tmpFile.c_str(), AT_FDCWD, file.c_str(), RENAME_EXCHANGE), 0); };

    writeRaw(tmpFile, "[ ]");
    watch.drain();
    watch.expectRename(tmpFile);
    EXPECT_FALSE(moves(watch, swap));
    EXPECT_EQ(watch.takeOwnRename(), watch.generation());

    // The old content under the temporary name is not the file.
    EXPECT_FALSE(moves(watch, [&] { writeRaw(tmpFile, "changed"); }));

    // A change right after our swap is not covered by it.
    watch.expectRename(tmpFile);
    swap();
    writeRaw(file, "[  ]", O_APPEND);
    watch.drain();
    const auto own = watch.takeOwnRename();
    ASSERT_TRUE(own.has_value());
    EXPECT_LT(*own, watch.generation());

    // The file moved away from the directory right after our swap.
    watch.expectRename(tmpFile);
    swap();
    ASSERT_EQ(::rename(file.c_str(), (tmp / "away").c_str()), 0);
    watch.drain();
    const auto before = watch.takeOwnRename();
    ASSERT_TRUE(before.has_value());
    EXPECT_LT(*before, watch.generation());
    ASSERT_EQ(::rename((tmp / "away").c_str(), file.c_str()), 0);

    // Someone else's swap.
    EXPECT_TRUE(moves(watch, swap));
    EXPECT_EQ(watch.takeOwnRename(), std::nullopt);
}

// Events for other files fill the queue past its end, so the kernel drops
// the file's own event: the lost events count as a change of the file.
TEST_F(FileWatchTest, OverflowedQueueCountsAsAChange) {
    fs::create_directory(dir);
    writeRaw(file, "[]");
    util::FileWatch watch(file);
    ASSERT_TRUE(watch.active());
    EXPECT_TRUE(moves(watch, [&] {
        ASSERT_TRUE(testsupport::floodWatchQueue(dir));
        writeRaw(file, "[ ]");
    }));
    EXPECT_TRUE(watch.active());
    // The queue works on afterwards.
    EXPECT_FALSE(moves(watch, [&] { writeRaw(dir + "/other.json", "x"); }));
    EXPECT_TRUE(moves(watch, [&] { writeRaw(file, "[]"); }));
}

TEST_F(FileWatchTest, MissingDirectoryIsWatchedThroughItsParent) {
    util::FileWatch watch(file);
    EXPECT_TRUE(watch.active());
    EXPECT_TRUE(moves(watch, [&] { fs::create_directory(dir); }));
    EXPECT_TRUE(moves(watch, [&] { writeRaw(file, "[]"); }));
}

TEST_F(FileWatchTest, MissingParentLeavesTheWatchInactiveUntilItAppears) {
    const std::string deep = tmp / "a/b/customers.json";
    util::FileWatch watch(deep);
    EXPECT_FALSE(watch.active());
    fs::create_directories(tmp / "a");
    watch.drain();
    EXPECT_TRUE(watch.active());
    EXPECT_TRUE(moves(watch, [&] { fs::create_directories(tmp / "a/b"); }));
    EXPECT_TRUE(moves(watch, [&] { writeRaw(deep, "[]"); }));
}

}  // namespace
