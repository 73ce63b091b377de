/*
 * Checks the holding of a request body that stays in memory up to a budget and goes to an unnamed
 * file beyond it. The first tests drive the spool directly, taking room, committing bytes and then
 * reading them back, with an Env that makes chosen steps fail. The later ones upload through a
 * server in this same process, whose handler reports the files it finds open. They look in
 * /proc/self/fd because a file without a name shows there but not in its directory, so they need
 * Linux.
 */
#include "http/body_spool.h"

#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <string>
#include <thread>

#include "http/server.h"
#include "support/fault_env.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace {

using testsupport::buildRequest;
using testsupport::Connection;

// The letters step by 7, and one more every 251 bytes, so the text repeats only after 251 * 26 =
// 6526 bytes. 65536 is no multiple of that, so pieces of 64 KiB put in the wrong order would show.
// A shorter pattern is the start of a longer one.
std::string pattern(std::size_t n) {
    std::string s(n, '\0');
    for (std::size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (i * 7 + i / 251) % 26);
    return s;
}

// Feeds data in pieces of at most step bytes, as the connection does.
void fill(http::BodySpool& spool, const std::string& data, std::size_t step) {
    std::size_t at = 0;
    while (at < data.size()) {
        auto room = spool.prepare();
        ASSERT_TRUE(room);
        // With no room n would be 0 and the loop would never end. A failed ASSERT leaves only this
        // helper; the calling test goes on.
        ASSERT_FALSE(room->empty());
        // The room offered may be smaller than step, so the piece is the least of the room, the
        // step and what is left; commit must then be told exactly the bytes copied.
        std::size_t n = std::min({room->size(), step, data.size() - at});
        std::memcpy(room->data(), data.data() + at, n);
        spool.commit(n);
        at += n;
    }
}

std::string readBack(http::BodyReader& r, std::size_t step) {
    std::string out;
    std::string buf(step, '\0');
    for (;;) {
        auto n = r.read(buf.data(), buf.size());
        // A failure ends the loop just as the end of the body does, so a caller sees it only as
        // text that is too short.
        if (!n || *n == 0) break;
        out.append(buf.data(), *n);
    }
    return out;
}

struct SpoolCase {
    std::size_t size;
    std::size_t budget;
    std::size_t step;
    bool onDisk;
};

class SpoolSizes : public ::testing::TestWithParam<SpoolCase> {};

TEST_P(SpoolSizes, GivesBackWhatItTookFromMemoryOrDisk) {
    const auto& c = GetParam();
    testsupport::TempDir dir;
    http::BodySpool spool(c.budget, dir.path().string(), c.size);
    std::string data = pattern(c.size);
    fill(spool, data, c.step);
    EXPECT_EQ(spool.size(), c.size);
    EXPECT_EQ(spool.onDisk(), c.onDisk);
    http::SpoolReader reader(spool, nullptr);
    EXPECT_EQ(readBack(reader, 1000), data);
    EXPECT_EQ(reader.unread(), 0u);
    // The file has no name: nothing shows in the directory.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

// The budget is inclusive: 16 bytes with a budget of 16 stay in memory, and the 17th sends the
// body to disk. The larger sizes cover pieces that do not line up with the budget and pieces that
// fill it exactly.
INSTANTIATE_TEST_SUITE_P(Table, SpoolSizes,
                         ::testing::Values(SpoolCase{0, 16, 5, false}, SpoolCase{10, 16, 3, false},
                                           SpoolCase{16, 16, 16, false}, SpoolCase{17, 16, 5, true},
                                           SpoolCase{200'001, 1024, 4093, true},
                                           SpoolCase{3 * 65536, 65536, 65536, true}));

TEST(SpoolReader, RepeatsTheReceiveFailureAfterTheBytes) {
    http::BodySpool spool(64, "", 0);
    fill(spool, "abc", 3);
    // The reader is given a pointer to this error, so it is declared first and outlives the
    // reader.
    util::Error failure{"unexpected EOF"};
    http::SpoolReader reader(spool, &failure);
    char buf[8];
    auto n = reader.read(buf, sizeof buf);
    ASSERT_TRUE(n);
    EXPECT_EQ(*n, 3u);
    // Asked twice, because the failure must stay: a read giving 0 here would make a body that was
    // cut off look complete.
    for (int i = 0; i < 2; ++i) {
        auto again = reader.read(buf, sizeof buf);
        ASSERT_FALSE(again);
        EXPECT_EQ(again.error().message, "unexpected EOF");
    }
}

// The steps of spilling to disk, made to fail through the Env: receiving
// stops with the step's own words; what was taken stays readable.
TEST(BodySpool, FailingStepsStopTheReceiving) {
    testsupport::TempDir dir;
    struct Case {
        const char* what;
        std::atomic<int> testsupport::FaultEnv::*step;
        int err;
        std::string message;
    };
    const Case cases[] = {
        {"open", &testsupport::FaultEnv::unnamedFileErrno, EMFILE,
         "open " + dir.path().string() + ": too many open files"},
        {"write", &testsupport::FaultEnv::writeErrno, ENOSPC, "write request body: no space left on device"},
    };
    for (const Case& c : cases) {
        // A new Env for each case, so that the error set for one step does not reach the next
        // case.
        testsupport::FaultEnv env;
        env.*c.step = c.err;
        http::BodySpool spool(16, dir.path().string(), 0, env);
        const std::string body = pattern(16);
        // These 16 bytes just fill the budget, and fill asks for no more room once they are in.
        // The next prepare is therefore the first call that has to spill, and the one that fails.
        fill(spool, body, 16);
        auto room = spool.prepare();
        ASSERT_FALSE(room) << c.what;
        EXPECT_EQ(room.error().message, c.message) << c.what;
        EXPECT_TRUE(std::filesystem::is_empty(dir.path())) << c.what;
    }

    // A read of the spilled file that fails is the reader's failure.
    testsupport::FaultEnv env;
    http::BodySpool spool(16, dir.path().string(), 0, env);
    fill(spool, pattern(100), 7);
    ASSERT_TRUE(spool.finish());
    // Set only after 100 bytes have gone past the budget of 16 and finish has succeeded, so the
    // error can come from nothing but the read.
    env.preadErrno = EIO;
    char buf[8];
    auto got = spool.readAt(0, buf, sizeof buf);
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().message, "read request body: input/output error");
}

// ---- through the server ------------------------------------------------------

// Descriptors of this process open on files in dir, with their sizes.
std::vector<off_t> openFilesIn(const std::string& dir) {
    std::vector<off_t> sizes;
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd", ec)) {
        char target[4096];
        ssize_t n = ::readlink(e.path().c_str(), target, sizeof target - 1);
        // The server's threads may close a descriptor between its listing and this call; it is
        // then skipped. readlink adds no terminating zero, so the text is taken by its length n.
        if (n <= 0) continue;
        std::string_view link(target, static_cast<std::size_t>(n));
        // The slash keeps out a directory whose name merely begins with the same text.
        if (!link.starts_with(dir + "/")) continue;
        struct stat st {};
        // stat goes through the /proc entry to the open file itself; the link's text would not
        // lead to a file that has no name.
        if (::stat(e.path().c_str(), &st) == 0) sizes.push_back(st.st_size);
    }
    return sizes;
}

// Polls cond for up to 10 s; only there to fail instead of hanging.
template <class F>
bool eventually(F cond) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!cond()) {
        if (std::chrono::steady_clock::now() > until) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return true;
}

class SpooledUpload : public ::testing::Test {
protected:
    SpooledUpload()
        : server_(
              [this](http::ResponseWriter& w, http::Request& r) {
                  // What is on disk for this body while the handler runs.
                  auto files = openFilesIn(spoolDir());
                  auto body = r.readAll();
                  if (!body) {
                      w.writeHeader(400);
                      return;
                  }
                  // A body cut short would still match a pattern of its own length, so the length
                  // is reported beside "same" and the tests compare both.
                  w.write("files=" + std::to_string(files.size()) +
                          " size=" + std::to_string(files.empty() ? 0 : files.front()) +
                          " same=" + (*body == pattern(body->size()) ? "yes" : "no") +
                          " length=" + std::to_string(body->size()));
              },
              options()) {}

    std::string spoolDir() const { return dir_.path().string(); }
    http::ServerOptions options() const {
        http::ServerOptions o = testsupport::TestServer::smallOptions();
        o.tempDir = spoolDir();
        return o;
    }

    // Must stay declared before server_: the constructor's options() reads this directory's path
    // while server_ is being built, and on the way out the server is destroyed before the
    // directory.
    testsupport::TempDir dir_;
    testsupport::TestServer server_;
};

TEST_F(SpooledUpload, SeveralMegabytesGoToAnUnnamedFileRemovedAfterTheReply) {
    const std::size_t size = 5 * 1024 * 1024 + 123;
    const std::string body = pattern(size);
    Connection c(server_.port());
    // Sent from its own thread, as megabytes may not fit the socket's buffers and send can block
    // until the server reads. The join comes before c is used for sending again.
    std::thread sender([&] { c.send(buildRequest("POST", "/upload", {}, body)); });
    auto r = c.readResponse();
    sender.join();
    ASSERT_TRUE(r);
    // All but the last staged piece (under 64 KiB) was on disk, not in memory.
    const std::string prefix = "files=1 size=";
    ASSERT_TRUE(r->body.starts_with(prefix)) << r->body;
    // stoull stops at the blank after the number, so the rest of the reply does no harm.
    const auto onDisk = std::stoull(r->body.substr(prefix.size()));
    EXPECT_GE(onDisk, size - 64 * 1024);
    EXPECT_LE(onDisk, size);
    EXPECT_TRUE(r->body.ends_with(" same=yes length=" + std::to_string(size))) << r->body;
    // The reply can arrive before the server has closed the file, hence the polling.
    EXPECT_TRUE(eventually([&] { return openFilesIn(spoolDir()).empty(); }));
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));

    // Chunked, the same way.
    std::string chunked = "POST /upload HTTP/1.1\r\nHost: x\r\nTransfer-Encoding: chunked\r\n\r\n";
    // 5243003 bytes make 52 chunks of 100000, each headed by "186a0", and a last one of 43003.
    // They go over the same connection, so it must still be usable after the first upload.
    for (std::size_t at = 0; at < body.size(); at += 100000) {
        std::size_t n = std::min<std::size_t>(100000, body.size() - at);
        char head[32];
        std::snprintf(head, sizeof head, "%zx\r\n", n);
        chunked.append(head).append(body, at, n).append("\r\n");
    }
    chunked.append("0\r\n\r\n");
    std::thread sender2([&] { c.send(chunked); });
    auto again = c.readResponse();
    sender2.join();
    ASSERT_TRUE(again);
    EXPECT_TRUE(again->body.starts_with("files=1 ")) << again->body;
    EXPECT_TRUE(again->body.ends_with(" same=yes length=" + std::to_string(size))) << again->body;
    EXPECT_TRUE(eventually([&] { return openFilesIn(spoolDir()).empty(); }));
}

TEST_F(SpooledUpload, ClientGoneMidBodyLeavesNoFile) {
    {
        Connection c(server_.port());
        // Announces 8 MiB, but only 3 MiB follow before the block ends and the connection is
        // destroyed, so the body never completes. Waiting for 2 MiB on disk allows for bytes still
        // staged in memory.
        ASSERT_TRUE(c.send("POST /upload HTTP/1.1\r\nHost: x\r\nContent-Length: 8388608\r\n\r\n"));
        ASSERT_TRUE(c.send(pattern(3 * 1024 * 1024)));
        // The server takes the bytes in as they come, onto disk.
        EXPECT_TRUE(eventually([&] {
            auto files = openFilesIn(spoolDir());
            return files.size() == 1 && files.front() >= 2 * 1024 * 1024;
        }));
    }
    EXPECT_TRUE(eventually([&] { return openFilesIn(spoolDir()).empty(); }));
    EXPECT_TRUE(std::filesystem::is_empty(dir_.path()));
    // Small bodies stay in memory.
    auto r = testsupport::roundTrip(server_.port(), buildRequest("POST", "/upload", {}, pattern(1000)));
    ASSERT_TRUE(r);
    // With no file open the handler reports size 0. The answer also shows that the server still
    // serves after the broken upload.
    EXPECT_EQ(r->body, "files=0 size=0 same=yes length=1000");
}

}  // namespace
