/*
 * Checks how util::SpareFile holds one file for a caller to take back and deletes it when nobody
 * does. Each test writes real files into the fixture's temporary directory, hands them over with
 * keep() or remove(), and then looks at the disk. Deletions that may happen later are polled for
 * through eventually(), while removeAll() and the destructor are checked directly, because the
 * files must be gone once they return.
 */
#include "util/spare_file.h"

#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <thread>

#include "support/temp_dir.h"

namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

// Waits (with a generous bound, only to fail instead of hanging) until pred holds.
template <class Pred>
bool eventually(Pred pred) {
    const auto deadline = std::chrono::steady_clock::now() + 30s;
    while (!pred()) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(1ms);
    }
    return true;
}

class SpareFileTest : public ::testing::Test {
protected:
    testsupport::TempDir tmp;
    std::string made(const std::string& name) {
        const std::string p = tmp / name;
        // The unnamed stream is destroyed at the end of this statement, so the text is flushed and
        // the file closed before its path is handed out.
        std::ofstream(p) << "old content";
        return p;
    }
};

TEST_F(SpareFileTest, TakenWithinTheKeepTimeIsTheCallersToKeep) {
    util::SpareFile spare(10s);
    EXPECT_EQ(spare.take(), "");
    const std::string a = made("a.tmp");
    spare.keep(a);
    EXPECT_EQ(spare.take(), a);
    EXPECT_EQ(spare.take(), "");
    EXPECT_TRUE(fs::exists(a));
}

TEST_F(SpareFileTest, UntakenSpareIsRemovedAfterTheKeepTime) {
    util::SpareFile spare(20ms);
    const std::string a = made("a.tmp");
    spare.keep(a);
    EXPECT_TRUE(eventually([&] { return !fs::exists(a); }));
    EXPECT_EQ(spare.take(), "");
}

TEST_F(SpareFileTest, ANewSpareOrTheEndRemovesTheKeptOne) {
    const std::string a = made("a.tmp");
    const std::string b = made("b.tmp");
    const std::string c = made("c.tmp");
    {
        util::SpareFile spare(10s);
        spare.keep(a);
        spare.keep(b);
        EXPECT_TRUE(eventually([&] { return !fs::exists(a); }));
        spare.remove(c);
        EXPECT_TRUE(eventually([&] { return !fs::exists(c); }));
        // The 10 s keep time is far from over, so a went because b replaced it, and b must last
        // until spare is destroyed at the end of the block.
        EXPECT_TRUE(fs::exists(b));
    }
    EXPECT_FALSE(fs::exists(b));
}

TEST_F(SpareFileTest, RemoveAllRemovesAtOnceAndTheKeeperWorksAfterwards) {
    util::SpareFile spare(10s);
    const std::string a = made("a.tmp");
    const std::string b = made("b.tmp");
    spare.keep(a);
    spare.remove(b);
    spare.removeAll();
    EXPECT_FALSE(fs::exists(a));
    EXPECT_FALSE(fs::exists(b));
    EXPECT_EQ(spare.take(), "");

    const std::string c = made("c.tmp");
    spare.keep(c);
    EXPECT_EQ(spare.take(), c);
    const std::string d = made("d.tmp");
    spare.remove(d);
    EXPECT_TRUE(eventually([&] { return !fs::exists(d); }));
}

}  // namespace
