// Descriptors handed over are closed on the background thread, and all of
// them by the time the closer is gone.
#include "util/background_close.h"

#include <gtest/gtest.h>

#include <poll.h>
#include <unistd.h>

#include <vector>

namespace {

// Whether the pipe's write end is closed: its read end then reports the end.
bool writerClosed(int readEnd, int waitMs) {
    pollfd p{readEnd, POLLIN, 0};
    if (::poll(&p, 1, waitMs) != 1) return false;
    char c;
    return ::read(readEnd, &c, 1) == 0;
}

TEST(BackgroundCloseTest, ClosesEveryDescriptorHandedOver) {
    std::vector<int> readEnds;
    {
        util::BackgroundClose closer;
        for (int i = 0; i < 20; ++i) {
            int ends[2];
            ASSERT_EQ(::pipe(ends), 0);
            readEnds.push_back(ends[0]);
            closer.close(util::Fd(ends[1]));
        }
        // Closed while the closer lives (a generous bound, only to fail
        // instead of hanging).
        EXPECT_TRUE(writerClosed(readEnds.front(), 10000));
        closer.close(util::Fd());  // nothing to close: ignored
    }
    for (int r : readEnds) {
        EXPECT_TRUE(writerClosed(r, 0));
        ::close(r);
    }
}

}  // namespace
