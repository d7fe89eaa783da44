// Hostile loads against the served web server: hundreds of idle connections and connections that
// trickle a header byte a second hold no threads, keep nobody else waiting, and leave neither
// descriptors nor memory behind.
#include <sys/resource.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/webserver/support.h"

namespace trevanik::webserver::testing {
namespace {

constexpr int kIdle = 500;
constexpr int kTrickling = 300;

// Both ends of every connection live in this process.
bool raiseDescriptorLimit(rlim_t needed) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur >= needed;
}

std::chrono::milliseconds timeToAnswer(const std::string& url) {
    const auto begin = std::chrono::steady_clock::now();
    EXPECT_EQ(curl({url}).status, 200);
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() -
                                                                 begin);
}

bool waitForDescriptors(std::size_t level) {
    for (int i = 0; i < 250; ++i) {
        if (openDescriptors() <= level) return true;
        std::this_thread::sleep_for(20ms);  // until the server has seen every client go
    }
    return false;
}

TEST(Load, IdleAndTricklingConnectionsHoldNoThreadsAndLeaveNothingBehind) {
    if (!raiseDescriptorLimit(4 * (kIdle + kTrickling))) {
        GTEST_SKIP() << "needs " << 4 * (kIdle + kTrickling) << " open files";
    }
    config::WebServerConfig cfg;
    cfg.MaxConnections = 2 * (kIdle + kTrickling);
    cfg.MaxConnectionsPerAddress = cfg.MaxConnections;  // all of them from this machine
    Options o = fastOptions();
    o.requestReadTimeout = 5s;  // the trickle below stays within it
    TestServer s(cfg, o);
    ASSERT_NE(s.port, 0);
    timeToAnswer(s.base + "/");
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
            EXPECT_LT(timeToAnswer(s.base + "/main.mjs"), 1s);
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
