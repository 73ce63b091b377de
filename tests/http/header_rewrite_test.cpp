// The header block's end and its line ends, before Beast's parser sees it.
#include "http/header_rewrite.h"

#include <gtest/gtest.h>

#include <string>
#include <string_view>

namespace {

struct LineEndCase {
    const char* block;
    const char* expected;  // null: left as it is
};

TEST(HeaderRewrite, BareLineFeedsGetTheirCarriageReturns) {
    const LineEndCase cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\n", nullptr},
        {"GET / HTTP/1.1\nHost: x\n\n", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"GET / HTTP/1.1\r\nHost: x\n\r\n", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"GET / HTTP/1.1\r\nHost: x\r\n\n", "GET / HTTP/1.1\r\nHost: x\r\n\r\n"},
        {"\n\n", "\r\n\r\n"},
        // A lone CR is no line end: it stays for the parser to refuse.
        {"GET / HTTP/1.1\rHost: x\n\n", "GET / HTTP/1.1\rHost: x\r\n\r\n"},
        {"", nullptr},
    };
    for (const auto& c : cases) {
        auto out = http::withCRLFLineEnds(c.block);
        if (c.expected == nullptr) {
            EXPECT_FALSE(out) << c.block;
        } else {
            ASSERT_TRUE(out) << c.block;
            EXPECT_EQ(*out, c.expected);
        }
    }
}

TEST(HeaderRewrite, TheBlockEndsAtItsFirstEmptyLine) {
    constexpr std::size_t npos = std::string_view::npos;
    const struct {
        std::string_view have;
        std::size_t end;
    } cases[] = {
        {"GET / HTTP/1.1\r\nHost: x\r\n\r\nbody", 27},
        {"GET / HTTP/1.1\nHost: x\n\nbody", 24},
        {"GET / HTTP/1.1\r\nHost: x\n\r\nbody", 26},
        {"GET / HTTP/1.1\r\nHost: x\r\n\nbody", 26},
        {"GET / HTTP/1.1\r\nHost: x\r\n\r", npos},  // the last LF may yet come
        {"GET / HTTP/1.1\r\nHost: x\r\n", npos},
        {"GET / HTTP/1.1\r\nHost: x\n", npos},
        {"GET / HTTP/1.1\r\n\r\n\r\n\r\n", 18},
        {"", npos},
    };
    for (const auto& c : cases) EXPECT_EQ(http::headerBlockEnd(c.have), c.end) << c.have;
}

// Fed a byte at a time, each scan resuming two bytes before the last one's
// end, the end is found where one scan of the whole finds it.
TEST(HeaderRewrite, ScansResumedNearTheLastEndFindTheSameEnd) {
    const std::string_view blocks[] = {"GET / HTTP/1.1\r\nHost: x\r\n\r\nrest", "GET / HTTP/1.1\nHost: x\n\nrest",
                                       "GET / HTTP/1.1\r\nA: b\n\r\nrest", "GET / HTTP/1.1\r\nA: b\r\n\nrest"};
    for (std::string_view block : blocks) {
        const std::size_t whole = http::headerBlockEnd(block);
        std::size_t scanned = 0;
        std::size_t found = std::string_view::npos;
        for (std::size_t n = 1; n <= block.size() && found == std::string_view::npos; ++n) {
            found = http::headerBlockEnd(block.substr(0, n), scanned >= 2 ? scanned - 2 : 0);
            scanned = n;
        }
        EXPECT_EQ(found, whole) << block;
    }
}

}  // namespace
