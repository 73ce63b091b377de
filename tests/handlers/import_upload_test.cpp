// An upload whose temporary file cannot be written, through a real socket:
// the import answers as for any unreadable form and stores nothing.
#include <gtest/gtest.h>

#include <cerrno>
#include <string>

#include "handlers/customer_handler.h"
#include "storage/customer_storage.h"
#include "support/fault_env.h"
#include "support/http_client.h"
#include "support/temp_dir.h"
#include "support/test_server.h"

namespace {

const std::string kBoundary = "b0undary";

std::string uploadOf(const std::string& csv) {
    return "--" + kBoundary + "\r\nContent-Disposition: form-data; name=\"file\"; filename=\"c.csv\"\r\n\r\n" + csv +
           "\r\n--" + kBoundary + "--\r\n";
}

TEST(ImportUpload, ABodyThatCannotBeSpooledIsAnUnreadableForm) {
    testsupport::TempDir dir;
    auto store = storage::NewCustomerStorage((dir / "customers.json"));
    auto handler = handlers::NewCustomerHandler(store);
    testsupport::FaultEnv env;
    http::ServerOptions options = testsupport::TestServer::smallOptions();
    options.bodyMemoryBudget = 1024;
    options.tempDir = dir.path().string();
    options.env = &env;
    testsupport::TestServer server(
        [handler](http::ResponseWriter& w, http::Request& r) { handler->ImportCustomers(w, r); }, options);

    // Far past the memory budget, so the body goes to a temporary file.
    std::string csv = "name,product\n";
    for (int i = 0; i < 500; ++i) csv += "name" + std::to_string(i) + ",product\n";
    const auto post = [&] {
        return testsupport::roundTrip(
                   server.port(),
                   testsupport::buildRequest("POST", "/api/customers/import",
                                             {{"Content-Type", "multipart/form-data; boundary=" + kBoundary}},
                                             uploadOf(csv)))
            .value_or(testsupport::Response{});
    };

    struct Case {
        const char* what;
        std::atomic<int> testsupport::FaultEnv::*step;
    };
    for (const Case& c : {Case{"open", &testsupport::FaultEnv::unnamedFileErrno},
                          Case{"write", &testsupport::FaultEnv::writeErrno}}) {
        env.*c.step = ENOSPC;
        const auto r = post();
        EXPECT_EQ(r.status, 400) << c.what << r.raw;
        EXPECT_EQ(r.body, "Unable to parse form\n") << c.what;
        env.*c.step = 0;
    }
    auto all = store->GetAllCustomers();
    ASSERT_TRUE(all);
    EXPECT_EQ((*all)->size(), 0u);

    // The same upload with a working Env goes through the file and is stored.
    const std::size_t writesBefore = env.writes.load();
    const auto r = post();
    EXPECT_EQ(r.status, 200) << r.raw;
    EXPECT_EQ(r.body, "{\"duplicateCount\":0,\"importedCount\":500,\"message\":\"Customers imported successfully\"}\n");
    EXPECT_GT(env.writes.load(), writesBefore);
}

}  // namespace
