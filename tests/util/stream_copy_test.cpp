#include "util/stream_copy.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

// Every length across a few blocks, at every alignment of the destination:
// the head, the whole blocks and the tail each take their own path.
TEST(StreamCopyTest, CopiesEveryLengthAtEveryAlignment) {
    std::string source(300, '\0');
    for (std::size_t i = 0; i < source.size(); ++i) source[i] = static_cast<char>('a' + i % 26);
    for (std::size_t offset = 0; offset < 16; ++offset) {
        for (std::size_t n = 0; n <= 200; ++n) {
            std::vector<char> out(offset + n + 32, '#');
            util::copyStreaming(out.data() + offset, source.data() + 3, n);
            const std::string got(out.begin(), out.end());
            ASSERT_EQ(got, std::string(offset, '#') + source.substr(3, n) + std::string(32, '#'))
                << "offset " << offset << ", length " << n;
        }
    }
}

}  // namespace
