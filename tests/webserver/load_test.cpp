// Hostile loads against the served web server: hundreds of idle connections and connections that
// trickle a header byte a second hold no threads, keep nobody else waiting, and leave neither
// descriptors nor memory behind; a thousand that fill the server keep no new client out.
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
    o.firstRequestTimeout = 120s;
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

// Ten addresses, each with its full share of connections that send nothing, fill the server with
// the default caps; a client from an eleventh address is still served, and a console that was
// there before keeps its connection.
TEST(Load, IdleConnectionsFromTenAddressesKeepNoNewClientOut) {
    constexpr int kAddresses = 10;
    config::WebServerConfig cfg;
    const auto perAddress = static_cast<std::size_t>(cfg.MaxConnectionsPerAddress);
    ASSERT_EQ(static_cast<std::size_t>(cfg.MaxConnections), kAddresses * perAddress);
    // Both ends of every connection live in this process.
    if (!raiseDescriptorLimit(2 * kAddresses * perAddress + 256)) {
        GTEST_SKIP() << "needs " << 2 * kAddresses * perAddress + 256 << " open files";
    }
    Options o = fastOptions();
    // Nothing ends by its time in this test: only making way lets a newcomer in.
    o.requestReadTimeout = 120s;
    o.firstRequestTimeout = 120s;
    TestServer s(cfg, o);
    FakeBackend backend(*s.bus);
    const std::string getStatus = R"({"action":"getStatus","payload":{}})";
    const std::string currentStatus =
        R"({"action":"currentStatus","payload":{"obsConnected":true,"obsVersion":"30.1.2","virtualCamActive":false}})";
    auto console = WsClient::connect(s.port);
    ASSERT_NE(console, nullptr);
    console->send(getStatus);
    ASSERT_EQ(console->next(), currentStatus);

    std::vector<std::unique_ptr<RawConn>> idle;
    for (int a = 0; a < kAddresses; ++a) {
        for (std::size_t i = 0; i < perAddress; ++i) {
            idle.push_back(std::make_unique<RawConn>(s.port, "127.0.0." + std::to_string(2 + a)));
            ASSERT_TRUE(idle.back()->connected());
        }
    }
    // Behind all of them in the listener's queue, so the server is full when it comes.
    RawConn newcomer(s.port, "127.0.0.12");
    ASSERT_TRUE(newcomer.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_THAT(newcomer.readUntil("\r\n\r\n", trevanik::testing::kPollLimit),
                ::testing::StartsWith("HTTP/1.1 200 OK"));
    EXPECT_TRUE(
        s.logs->waitFor("Too many connections; closing one of the address that holds the most"));
    console->send(getStatus);
    EXPECT_EQ(console->next(), currentStatus);
}

}  // namespace
}  // namespace trevanik::webserver::testing
