// Routes that answer later, over a real listener with a one-thread event loop: answers from other
// threads, clients that leave first, handlers that never answer or fault, and shutdown.
#include <future>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/webserver/http_server.h"
#include "tests/webserver/support.h"

namespace trevanik::webserver::testing {
namespace {

using ::testing::HasSubstr;

// A listener with the given handler; one loop thread, so a handler that waited would stall all.
class Served {
  public:
    explicit Served(Handler handler) : server_(options(), std::move(handler), logs.log) {
        runner_ = std::thread([this] { (void)server_.ListenAndServe(); });
        port = server_.waitListening(5s);
        base = "http://127.0.0.1:" + std::to_string(port);
    }
    ~Served() {
        (void)server_.Shutdown(1s);
        runner_.join();
        server_.Close();
    }
    Status shutdown(std::chrono::milliseconds budget) { return server_.Shutdown(budget); }
    void close() { server_.Close(); }

    LogCapture logs;
    unsigned short port = 0;
    std::string base;

  private:
    static HttpServerOptions options() {
        HttpServerOptions o;
        o.port = "0";
        o.threads = 1;
        o.requestReadTimeout = 2s;
        o.writeStallTimeout = 2s;
        return o;
    }
    HttpServer server_;
    std::thread runner_;
};

Response text(std::string body) {
    Response r;
    r.body = std::move(body);
    return r;
}

// A responder kept by a handler, and what became of it.
struct Pending {
    std::mutex mu;
    std::condition_variable cv;
    std::optional<Responder> responder;
    bool gone = false;

    void keep(Responder r) {
        r.onGone([this] {
            std::lock_guard lock(mu);
            gone = true;
            cv.notify_all();
        });
        std::lock_guard lock(mu);
        responder.emplace(std::move(r));
        cv.notify_all();
    }
    Responder wait() {
        std::unique_lock lock(mu);
        cv.wait_for(lock, 5s, [&] { return responder.has_value(); });
        return *responder;
    }
    bool waitGone() {
        std::unique_lock lock(mu);
        return cv.wait_for(lock, 5s, [&] { return gone; });
    }
};

TEST(Responder, AnswersFromAnotherThreadWhileTheLoopServesOthers) {
    Pending pending;
    Served s([&](const Request& req, Responder res) {
        if (req.path == "/slow") return pending.keep(std::move(res));
        res.send(text("fast " + req.path));
    });
    RawConn slow(s.port);
    ASSERT_TRUE(slow.send("GET /slow HTTP/1.1\r\nHost: x\r\n\r\n"));
    Responder later = pending.wait();
    EXPECT_FALSE(later.gone());

    // The one loop thread is free while the slow request waits.
    auto other = curl({s.base + "/other"});
    EXPECT_EQ(other.status, 200);
    EXPECT_EQ(other.body, "fast /other");

    std::thread([later] { later.send(text("late")); }).join();
    EXPECT_THAT(slow.readUntil("late", 5s), HasSubstr("HTTP/1.1 200 OK"));
    // The connection stays usable for its next request.
    ASSERT_TRUE(slow.send("GET /next HTTP/1.1\r\nHost: x\r\n\r\n"));
    EXPECT_THAT(slow.readUntil("fast /next", 5s), HasSubstr("fast /next"));
    later.send(text("twice"));  // only the first answer counts
    EXPECT_EQ(slow.readUntil("twice", 300ms).find("twice"), std::string::npos);
}

TEST(Responder, TellsTheHandlerWhenTheClientLeavesOrTheServerCloses) {
    Pending left;
    Pending closing;
    Served s([&](const Request& req, Responder res) {
        (req.path == "/left" ? left : closing).keep(std::move(res));
    });
    {
        RawConn client(s.port);
        ASSERT_TRUE(client.send("GET /left HTTP/1.1\r\nHost: x\r\n\r\n"));
        left.wait();
    }
    ASSERT_TRUE(left.waitGone());
    EXPECT_TRUE(left.wait().gone());
    left.wait().send(text("nobody reads this"));  // harmless

    RawConn waiting(s.port);
    ASSERT_TRUE(waiting.send("GET /closing HTTP/1.1\r\nHost: x\r\n\r\n"));
    Responder r = closing.wait();
    s.close();
    EXPECT_TRUE(closing.waitGone());
    EXPECT_TRUE(r.gone());
    bool closed = false;
    waiting.readUntilClosed(5s, &closed);
    EXPECT_TRUE(closed);
    // Registered after the fact: runs at once.
    std::promise<void> late;
    r.onGone([&] { late.set_value(); });
    EXPECT_EQ(late.get_future().wait_for(0s), std::future_status::ready);
}

TEST(Responder, AHandlerThatNeverAnswersOrFaultsEndsOnlyItsOwnRequest) {
    Served s([](const Request& req, Responder res) {
        if (req.path == "/faulty") throw std::runtime_error("boom");
        if (req.path == "/dropped") return;  // every copy of the responder goes unanswered
        res.send(text("ok"));
    });
    auto dropped = curl({s.base + "/dropped"});
    EXPECT_EQ(dropped.status, 200);
    EXPECT_EQ(dropped.body, "");
    EXPECT_EQ(curl({s.base + "/faulty"}).status, 0);
    EXPECT_TRUE(s.logs.waitFor("HTTP request handling failed"));
    EXPECT_EQ(s.logs.count("error=boom"), 1u);
    EXPECT_EQ(curl({s.base + "/fine"}).body, "ok");
}

TEST(Responder, ShutdownWaitsForAnAnswerInProgressWithinItsBudget) {
    Pending pending;
    Served s([&](const Request&, Responder res) { pending.keep(std::move(res)); });
    RawConn idle(s.port);  // kept alive with nothing asked: closed at once
    RawConn busy(s.port);
    ASSERT_TRUE(busy.send("GET / HTTP/1.1\r\nHost: x\r\n\r\n"));
    Responder r = pending.wait();
    auto done = std::async(std::launch::async, [&] { return s.shutdown(5s); });
    bool idleClosed = false;
    idle.readUntilClosed(5s, &idleClosed);
    EXPECT_TRUE(idleClosed);
    EXPECT_EQ(done.wait_for(200ms), std::future_status::timeout);
    r.send(text("finished"));
    EXPECT_TRUE(done.get().ok());
    const std::string answer = busy.readUntilClosed(5s);
    EXPECT_THAT(answer, HasSubstr("Connection: close"));
    EXPECT_THAT(answer, HasSubstr("finished"));
}

}  // namespace
}  // namespace trevanik::webserver::testing
