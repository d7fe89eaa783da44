// Hostile loads against the served web server: hundreds of idle connections and connections that
// trickle a header byte a second hold no threads, keep nobody else waiting, and leave neither
// descriptors nor memory behind.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/wait/poll_until.h"
#include "tests/webserver/support.h"

namespace trevanik::webserver::testing {
namespace {

constexpr int kIdle = 500;
constexpr int kTrickling = 300;

// Until the server has seen every client go.
::testing::AssertionResult waitForDescriptors(std::size_t level) {
    return trevanik::testing::pollUntil([&] { return openDescriptors() <= level; },
                                        trevanik::testing::kPollLimit,
                                        "the descriptors of the clients' ends");
}

TEST(Load, IdleAndTricklingConnectionsHoldNoThreadsAndLeaveNothingBehind) {
    // Both ends of every connection live in this process.
    if (!raiseDescriptorLimit(4 * (kIdle + kTrickling))) {
        GTEST_SKIP() << "needs " << 4 * (kIdle + kTrickling) << " open files";
    }
    config::WebServerConfig cfg;
    cfg.MaxConnections = 2 * (kIdle + kTrickling);
    cfg.MaxConnectionsPerAddress = cfg.MaxConnections;  // all of them from this machine
    Options o = fastOptions();
    // Far beyond the test: a request answered at all was not kept waiting behind a trickle that
    // never finishes its header.
    o.requestReadTimeout = 120s;
    TestServer s(cfg, o);
    ASSERT_NE(s.port, 0);
    ASSERT_EQ(curl({s.base + "/"}).status, 200);
    const long threads = statusField("Threads:");
    const std::size_t descriptors = openDescriptors();

    const std::string request = "GET / HTTP/1.1\r\nHost: x\r\n";
    auto round = [&] {
        std::vector<std::unique_ptr<RawConn>> idle;
        std::vector<std::unique_ptr<RawConn>> trickling;
        for (int i = 0; i < kIdle; ++i) idle.push_back(std::make_unique<RawConn>(s.port));
        for (int i = 0; i < kTrickling; ++i) trickling.push_back(std::make_unique<RawConn>(s.port));
        for (std::size_t sent = 0; sent < 3; ++sent) {
            const auto second = std::chrono::steady_clock::now() + 1s;
            for (auto& c : trickling) EXPECT_TRUE(c->send(request.substr(sent, 1)));
            EXPECT_EQ(curl({s.base + "/main.mjs"}).status, 200);
            EXPECT_EQ(statusField("Threads:"), threads);
            std::this_thread::sleep_until(second);  // one byte a second is the point
        }
    };
    round();
    ASSERT_TRUE(waitForDescriptors(descriptors))
        << openDescriptors() << " open, " << descriptors << " before";
    const long memory = statusField("VmRSS:");
    round();
    ASSERT_TRUE(waitForDescriptors(descriptors));
    // A second round of the same load needs nothing more: everything of the first was freed.
    EXPECT_LT(statusField("VmRSS:") - memory, 2048) << "kB";
    EXPECT_EQ(statusField("Threads:"), threads);
}

}  // namespace
}  // namespace trevanik::webserver::testing
