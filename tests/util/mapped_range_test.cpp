#include "util/mapped_range.h"

#include <gtest/gtest.h>

#include <string>

#include "util/temp_file.h"

namespace {

// A stretch of a file at any offset reads as its bytes, also after the
// pages read are handed back (they are read from the file again).
TEST(MappedRange, MapsAStretchAndReadsItAfterReleasing) {
    std::string bytes;
    for (int i = 0; bytes.size() < (3u << 20); ++i) bytes += "line " + std::to_string(i) + "\n";
    auto file = util::openUnnamedFile(util::temporaryDirectory());
    ASSERT_TRUE(file);
    ASSERT_TRUE(util::writeAll(file->get(), bytes.data(), bytes.size(), "bytes"));
    struct Case {
        std::uint64_t offset;
        std::uint64_t length;
    };
    const Case cases[] = {{0, bytes.size()}, {4095, 10000}, {4096, 1}, {12345, bytes.size() - 12345}, {7, 0}};
    for (const Case& c : cases) {
        auto mapped = util::MappedRange::map(file->get(), c.offset, c.length);
        ASSERT_TRUE(mapped) << c.offset;
        const std::string_view want = std::string_view(bytes).substr(c.offset, c.length);
        EXPECT_EQ(mapped->text(), want) << c.offset;
        mapped->release(c.length / 2);
        mapped->release(c.length / 4);  // going back releases nothing more
        util::MappedRange moved = std::move(*mapped);
        EXPECT_EQ(moved.text(), want) << c.offset;
        moved.release(c.length + 100);
        EXPECT_EQ(moved.text(), want) << c.offset;
    }
}

TEST(MappedRange, FailsForADescriptorThatIsNoFile) {
    EXPECT_FALSE(util::MappedRange::map(-1, 0, 10));
}

}  // namespace
