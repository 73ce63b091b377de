// The server's orderly stop: the listener closes, idle connections close at
// once, the requests begun are answered (with "Connection: close") and
// connections still busy after the grace time are cut. And signals reach
// the server's callback instead of ending the process.
#include "http/server.h"

#include <signal.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <string>

#include "http/replies.h"
#include "support/http_client.h"
#include "support/test_server.h"

namespace {

using namespace std::chrono_literals;
using testsupport::buildRequest;
using testsupport::Connection;
using testsupport::TestServer;

// "/hold" waits until the test lets it go; "/echo" answers its body; the
// rest answer "hello".
struct Handlers {
    // Fulfilled by the first "/hold" request; a second one would make set_value throw, so each
    // test may ask for "/hold" once.
    std::promise<void> holdStarted;
    std::promise<void> release;
    // Stands below release because members are built in declaration order; one set_value then
    // frees every waiter.
    std::shared_future<void> released = release.get_future().share();

    // The handler keeps the this pointer, so each test declares its Handlers before the server
    // that uses them.
    http::Handler handler() {
        return [this](http::ResponseWriter& w, http::Request& r) {
            if (r.path == "/hold") {
                holdStarted.set_value();
                released.wait();
                w.write("held");
            } else if (r.path == "/echo") {
                auto body = r.readAll();
                if (!body) {
                    http::writeError(w, "bad body", 400);
                    return;
                }
                w.write(*body);
            } else {
                w.write("hello");
            }
        };
    }
};

http::ServerOptions options() {
    http::ServerOptions o = TestServer::smallOptions();
    // Sets the plan's second flag for the one path whose handler reads its body.
    o.planner = [](const http::Request& r) { return http::RequestPlan{false, r.path == "/echo"}; };
    return o;
}

// Sends a request head that asks to continue, and waits for the go-ahead:
// afterwards the server has the head and waits for the body.
void sendHeadAndWaitForContinue(Connection& conn, std::size_t bodyLength) {
    ASSERT_TRUE(conn.send("POST /echo HTTP/1.1\r\nHost: x\r\nExpect: 100-continue\r\nContent-Length: " +
                          std::to_string(bodyLength) + "\r\n\r\n"));
    auto go = conn.readResponse();
    ASSERT_TRUE(go);
    ASSERT_EQ(go->status, 100);
}

TEST(ServerShutdown, AnswersTheRequestInProgressAndClosesTheRest) {
    Handlers handlers;
    TestServer server(handlers.handler(), options());

    // Served once first, so that at the stop it is a kept-alive connection between requests.
    Connection idle(server.port());
    ASSERT_TRUE(idle.send(buildRequest("GET", "/")));
    auto first = idle.readResponse();
    ASSERT_TRUE(first);
    EXPECT_EQ(first->status, 200);

    Connection busy(server.port());
    ASSERT_TRUE(busy.send(buildRequest("GET", "/hold")));
    // Without this wait the stop could begin before the server had taken up the request.
    ASSERT_EQ(handlers.holdStarted.get_future().wait_for(20s), std::future_status::ready);

    // Must return while "/hold" is still blocked, since this same thread releases it further down.
    server.server().beginShutdown();
    EXPECT_TRUE(idle.closedByPeer()) << "an idle keep-alive connection closes at once";
    // The listener is closed: nothing new is taken in.
    std::string refused;
    // Tries for about 10 seconds at most (2000 times 5 ms), as an attempt may still get through
    // just after the stop begins.
    for (int i = 0; i < 2000 && refused.empty(); ++i) {
        if (!Connection(server.port()).ok()) refused = "refused";
        else std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(refused, "refused");

    handlers.release.set_value();
    auto reply = busy.readResponse();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "held");
    EXPECT_EQ(reply->header("Connection").value_or(""), "close");
    EXPECT_TRUE(busy.closedByPeer());

    // With both connections already ended, the 20 seconds of grace need not run out.
    const auto outcome = server.server().shutdown(20s, 1s);
    EXPECT_EQ(outcome.cut, 0u);
    EXPECT_EQ(outcome.unfinished, 0u);
}

TEST(ServerShutdown, BodyStillArrivingMayFinishWithinTheGrace) {
    Handlers handlers;
    TestServer server(handlers.handler(), options());
    Connection conn(server.port());
    sendHeadAndWaitForContinue(conn, 5);
    // Two of the five announced bytes, so the stop finds the request begun but incomplete.
    ASSERT_TRUE(conn.send("ab"));

    server.server().beginShutdown();
    ASSERT_TRUE(conn.send("cde"));
    auto reply = conn.readResponse();
    ASSERT_TRUE(reply);
    EXPECT_EQ(reply->status, 200);
    EXPECT_EQ(reply->body, "abcde");
    EXPECT_EQ(reply->header("Connection").value_or(""), "close");

    const auto outcome = server.server().shutdown(20s, 1s);
    EXPECT_EQ(outcome.cut, 0u);
}

TEST(ServerShutdown, ConnectionsStillBusyAfterTheGraceAreCut) {
    Handlers handlers;
    TestServer server(handlers.handler(), options());
    Connection stuck(server.port());
    // 100 bytes are announced and 15 sent, so this request cannot finish by itself.
    sendHeadAndWaitForContinue(stuck, 100);
    ASSERT_TRUE(stuck.send("only part of it"));

    // No beginShutdown() came before: shutdown() starts the stop itself, and after 100 ms cuts
    // what is left.
    const auto outcome = server.server().shutdown(100ms, 20s);
    EXPECT_EQ(outcome.cut, 1u);
    EXPECT_EQ(outcome.unfinished, 0u) << "a cut connection ends, and its handler with it";
    EXPECT_TRUE(stuck.closedByPeer());
}

TEST(ServerShutdown, SignalsReachTheCallbackInsteadOfEndingTheProcess) {
    Handlers handlers;
    TestServer server(handlers.handler(), options());
    std::promise<int> caught;
    // Must come before kill(): the default action of SIGUSR2 would end the test process.
    ASSERT_TRUE(server.server().handleSignals({SIGUSR2}, [&caught](int signal) { caught.set_value(signal); }));
    ASSERT_EQ(::kill(::getpid(), SIGUSR2), 0);
    // The promise keeps its value, so it does not matter whether the callback ran before this
    // line.
    auto got = caught.get_future();
    ASSERT_EQ(got.wait_for(20s), std::future_status::ready);
    EXPECT_EQ(got.get(), SIGUSR2);
    // Another signal number makes no difference: a second call is refused as such.
    EXPECT_FALSE(server.server().handleSignals({SIGUSR1}, [](int) {})) << "signals are handled once";
}

TEST(ServerShutdown, InvalidSignalNumberIsAFailure) {
    Handlers handlers;
    TestServer server(handlers.handler(), options());
    auto handled = server.server().handleSignals({-1}, [](int) {});
    // The failure comes back in the result; only the presence of a message is checked, not its
    // wording.
    ASSERT_FALSE(handled);
    EXPECT_FALSE(handled.error().message.empty());
}

}  // namespace
