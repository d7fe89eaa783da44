// A crowd of addresses, each holding one WebSocket that asks for the status every one to three
// seconds, goes on growing past the connection limit: the console connected before it keeps its
// place, and newcomers whose first message follows their upgrade by a moment, while the crowd
// grows meanwhile, are answered. The server's connection clock moves only when the test moves
// it, so a minute of the crowd takes a few seconds and comes in the same order on any machine.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/wait/manual_clock.h"
#include "tests/support/wait/poll_until.h"
#include "tests/webserver/support.h"

namespace trevanik::webserver::testing {
namespace {

using trevanik::testing::kPollLimit;
using trevanik::testing::ManualClock;

constexpr int kMaxConnections = 100;
constexpr int kSeconds = 60;
// Far fewer than the limit arrive within a new connection's first seconds (5 s): most of the
// crowd has had its say and may make way.
constexpr int kGrowthPerSecond = 10;
constexpr int kNewcomers = 10;

const std::string kGetStatus = clientTextFrame(R"({"action":"getStatus","payload":{}})");
const std::string kCurrentStatus = R"({"action":"currentStatus",)";

// An upgraded WebSocket from the address; none when the server did not take it.
std::unique_ptr<RawConn> openWebSocket(unsigned short port, const std::string& from) {
    auto c = std::make_unique<RawConn>(port, from);
    if (!c->connected() || !c->send(upgradeRequest("127.0.0.1"))) return nullptr;
    const std::string head = c->readUntil("\r\n\r\n", kPollLimit);
    return head.rfind("HTTP/1.1 101", 0) == 0 ? std::move(c) : nullptr;
}

// Asks for the status; true when the answer comes.
bool askStatus(RawConn& c) {
    return c.send(kGetStatus) &&
           c.readUntil(kCurrentStatus, kPollLimit).find(kCurrentStatus) != std::string::npos;
}

// Whether the kernel's IPv6 routes hold one to loopback that begins so (network, prefix length).
bool routedToLoopback(const std::string& route) {
    std::ifstream routes("/proc/net/ipv6_route");
    for (std::string line; std::getline(routes, line);) {
        if (line.rfind(route, 0) == 0 && line.ends_with(" lo")) return true;
    }
    return false;
}

struct Member {
    std::unique_ptr<RawConn> conn;  // none when refused
    int joined;                     // the second it came
    int period;                     // asks every this many seconds
};

// The crowd comes from crowdAddress(i), one address each, newcomers from newcomerAddress(n).
void expectCrowdKeepsNobodyOut(const std::function<std::string(int)>& crowdAddress,
                               const std::function<std::string(int)>& newcomerAddress) {
    // Both ends of every connection live in this process.
    const int clients = kSeconds * kGrowthPerSecond + kNewcomers + 1;
    if (!raiseDescriptorLimit(2 * clients + 256)) {
        GTEST_SKIP() << "needs " << 2 * clients + 256 << " open files";
    }
    ManualClock clock;
    config::WebServerConfig cfg;
    cfg.MaxConnections = kMaxConnections;
    Options o = fastOptions();
    o.connectionClock = clock.function();
    TestServer s(cfg, o);
    ASSERT_NE(s.port, 0);
    FakeBackend backend(*s.bus);
    auto console = openWebSocket(s.port, "127.0.0.1");
    ASSERT_NE(console, nullptr);
    ASSERT_TRUE(askStatus(*console));
    clock.advance(std::chrono::minutes(1));

    std::vector<Member> crowd;
    int answered = 0;
    int newcomers = 0;
    for (int second = 0; second < kSeconds; ++second) {
        // Once the server is full, every few seconds.
        const bool newcomerNow = second >= 15 && second % 4 == 3 && newcomers < kNewcomers;
        std::unique_ptr<RawConn> newcomer;
        if (newcomerNow) newcomer = openWebSocket(s.port, newcomerAddress(newcomers++));
        for (int i = 0; i < kGrowthPerSecond; ++i) {
            if (newcomer && i == 1) {
                // Its first message, a tenth of a second after its upgrade: one more of the crowd
                // has come meanwhile.
                clock.advance(std::chrono::milliseconds(100));
                if (askStatus(*newcomer)) ++answered;
            }
            const int n = static_cast<int>(crowd.size());
            auto conn = openWebSocket(s.port, crowdAddress(n));
            if (conn) conn->send(kGetStatus);
            crowd.push_back({std::move(conn), second, 1 + n % 3});
        }
        for (auto& member : crowd) {
            if (member.conn && second > member.joined &&
                (second - member.joined) % member.period == 0) {
                member.conn->send(kGetStatus);  // fails once it has made way
            }
        }
        clock.advance(newcomerNow ? std::chrono::milliseconds(900) : std::chrono::seconds(1));
    }
    EXPECT_EQ(newcomers, kNewcomers);
    EXPECT_EQ(answered, kNewcomers);
    // The crowd made way among its own all along, and the console is where it was.
    EXPECT_TRUE(s.logs->contains(
        "Too many connections; closing one of the address that holds the most for each new one"));
    EXPECT_TRUE(askStatus(*console));
}

TEST(Crowd, AddressesOfACrowdKeepNeitherTheConsoleNorNewcomersOut) {
    expectCrowdKeepsNobodyOut(
        [](int i) { return fmt::format("127.1.{}.{}", i / 250, 1 + i % 250); },
        [](int n) { return fmt::format("127.2.0.{}", 1 + n); });
}

// IPv6 addresses count by their /64 network: a crowd from many networks of one /48 is many
// addresses, each holding one connection.
TEST(Crowd, NetworksOfAnIPv6CrowdKeepNeitherTheConsoleNorNewcomersOut) {
    if (!routedToLoopback("fd480000000000000000000000000000 30 ")) {
        GTEST_SKIP() << "fd48::/48 is not routed to loopback here: run the test under "
                        "tests/support/netns/run.sh";
    }
    expectCrowdKeepsNobodyOut([](int i) { return fmt::format("fd48:0:0:{:x}::1", 1 + i); },
                              [](int n) { return fmt::format("fd48:0:0:{:x}::1", 0x8000 + n); });
}

}  // namespace
}  // namespace trevanik::webserver::testing
