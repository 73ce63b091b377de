// Uploads leave nothing in the temporary directory, however the service
// ends: answered, or killed while the body arrives or while the upload is
// read. Nothing there is ever given a name.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "support/http_client.h"
#include "support/name_watch.h"
#include "support/temp_dir.h"
#include "system/held_files.h"
#include "system/service_process.h"

namespace {

namespace fs = std::filesystem;
using std::chrono::steady_clock;

const std::string kBoundary = "killBoundary9";

// A CSV upload of about size bytes whose import takes a while.
std::string uploadRequest(std::size_t size) {
    std::string csv = "name,product,description\n";
    const std::string filler(200, 'x');
    for (int i = 0; csv.size() < size; ++i) csv.append("k").append(std::to_string(i)).append(",p,").append(filler) += '\n';
    const std::string body = "--" + kBoundary +
                             "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"big.csv\"\r\n\r\n" + csv +
                             "\r\n--" + kBoundary + "--\r\n";
    return testsupport::buildRequest("POST", "/api/customers/import",
                                     {{"Content-Type", "multipart/form-data; boundary=" + kBoundary}}, body);
}

enum class End { answered, killedWhileReceiving, killedWhileReading };

struct Case {
    const char* name;
    End end;
};

class UploadSpool : public ::testing::TestWithParam<Case> {};

TEST_P(UploadSpool, NothingIsLeftInTheTemporaryDirectory) {
    if (systemtest::portInUse()) GTEST_SKIP() << "port 8080 is in use";
    testsupport::TempDir dir;
    const fs::path tmp = dir.path() / "tmp";
    fs::create_directory(tmp);
    testsupport::NameWatch names(tmp);
    ASSERT_TRUE(names.ok());
    systemtest::ServiceProcess service(dir.path(), false, {"TMPDIR=" + tmp.string()});
    ASSERT_TRUE(service.waitReady());

    const std::string request = uploadRequest(24u << 20);
    testsupport::Connection client(systemtest::kPort);
    ASSERT_TRUE(client.ok());
    // Generous bounds, only to fail instead of hanging.
    // Waits until the service holds that many bytes in the directory, or
    // gives something there a name.
    auto waitForSpool = [&](std::uint64_t bytes) {
        const auto deadline = steady_clock::now() + std::chrono::seconds(60);
        while (steady_clock::now() < deadline) {
            if (systemtest::heldFilesIn(service.pid(), tmp).bytes >= bytes || names.sawName()) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    };

    switch (GetParam().end) {
        case End::answered: {
            ASSERT_TRUE(client.send(request));
            auto reply = client.readResponse();
            ASSERT_TRUE(reply);
            EXPECT_EQ(reply->status, 200) << reply->body;
            client.close();
            // The spool goes when the request has ended, just after its reply.
            const auto deadline = steady_clock::now() + std::chrono::seconds(30);
            while (systemtest::heldFilesIn(service.pid(), tmp).count > 0 && steady_clock::now() < deadline) {
                std::this_thread::sleep_for(std::chrono::milliseconds(5));
            }
            EXPECT_EQ(systemtest::heldFilesIn(service.pid(), tmp).count, 0u);
            break;
        }
        case End::killedWhileReceiving:
            ASSERT_TRUE(client.send(std::string_view(request).substr(0, request.size() / 2)));
            ASSERT_TRUE(waitForSpool(1u << 20));
            service.kill();
            break;
        case End::killedWhileReading:
            ASSERT_TRUE(client.send(request));
            // The whole body is in the spool: the handler is reading it.
            ASSERT_TRUE(waitForSpool(request.size() - request.find("\r\n\r\n") - 4));
            EXPECT_EQ(systemtest::heldFilesIn(service.pid(), tmp).named, 0u);
            service.kill();
            break;
    }
    EXPECT_FALSE(names.sawName());
    EXPECT_TRUE(fs::is_empty(tmp));
}

INSTANTIATE_TEST_SUITE_P(Ends, UploadSpool,
                         ::testing::Values(Case{"Answered", End::answered},
                                           Case{"KilledWhileReceiving", End::killedWhileReceiving},
                                           Case{"KilledWhileReading", End::killedWhileReading}),
                         [](const ::testing::TestParamInfo<Case>& info) { return std::string(info.param.name); });

}  // namespace
