// A crowd of addresses, each holding one WebSocket that asks for the status every one to three
// seconds, goes on growing past the connection limit: the console connected before it keeps its
// place, and newcomers whose first message follows their upgrade by a moment, while the crowd
// grows meanwhile, are answered. So it is with a console that connects a moment before a crowd,
// is silent after its first two messages and reconnects while the crowd lasts, against crowds of
// WebSockets (or, with a password, of upgrades answered 401) and of connections that say nothing.
// And a console that reloads its page every few seconds while a crowd of more addresses than
// there are places holds every place, with the password set and without. The server's connection
// clock moves only when the test moves it, so a minute of the crowd takes a few seconds and comes
// in the same order on any machine.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <span>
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
std::unique_ptr<RawConn> openWebSocket(unsigned short port, const std::string& from,
                                       const std::string& headers = "") {
    auto c = std::make_unique<RawConn>(port, from);
    if (!c->connected() || !c->send(upgradeRequest("127.0.0.1", headers))) return nullptr;
    const std::string head = c->readUntil("\r\n\r\n", kPollLimit);
    return head.rfind("HTTP/1.1 101", 0) == 0 ? std::move(c) : nullptr;
}

// Asks for the status; true when the answer comes within the limit.
bool askStatus(RawConn& c, std::chrono::milliseconds limit = kPollLimit) {
    return c.send(kGetStatus) &&
           c.readUntil(kCurrentStatus, limit).find(kCurrentStatus) != std::string::npos;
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

enum class CrowdKind {
    // Each asks for the status every 2 s, on a WebSocket; with a password, whose upgrade is
    // answered 401, it asks for the upgrade again instead.
    Talking,
    // Each connects, says nothing and goes after 4 s.
    Silent,
};

struct ConsoleCase {
    const char* name;
    CrowdKind crowd;
    bool reconnects;  // the console's connection is lost once while the crowd lasts
    bool password;
};

void PrintTo(const ConsoleCase& c, std::ostream* out) {
    *out << c.name;
}

class ConsoleInACrowd : public ::testing::TestWithParam<ConsoleCase> {};

constexpr auto kCredentials = "Authorization: Basic YWRtaW46czNjcmV0\r\n";  // admin:s3cret

// The server's places, and its password when asked for.
config::WebServerConfig crowdConfig(bool password) {
    config::WebServerConfig cfg;
    cfg.MaxConnections = kMaxConnections;
    if (password) {
        cfg.User = "admin";
        cfg.Password = "s3cret";
    }
    return cfg;
}

// Only the connection clock tells time: no real deadline ends anybody meanwhile.
Options onTheClock(const ManualClock& clock) {
    Options o = fastOptions();
    o.connectionClock = clock.function();
    o.requestReadTimeout = o.firstRequestTimeout = std::chrono::minutes(10);
    o.hub.pongWait = o.hub.pingPeriod = std::chrono::minutes(10);
    return o;
}

// The console's page: its WebSocket asks for the schedule and the status as it connects, then
// only listens.
std::unique_ptr<RawConn> openConsole(unsigned short port, bool password) {
    auto c = openWebSocket(port, "127.0.0.1", password ? kCredentials : "");
    if (!c || !c->send(clientTextFrame(R"({"action":"getSchedule","payload":{}})")) ||
        !askStatus(*c)) {
        return nullptr;
    }
    return c;
}

// Still open: the server has not closed it (what has arrived tells).
bool stillOpen(RawConn& c) {
    bool closed = false;
    c.readUntilClosed(std::chrono::milliseconds(0), &closed);
    return !closed;
}

TEST_P(ConsoleInACrowd, KeepsItsPlaceAndNewcomersAreAnswered) {
    const ConsoleCase& param = GetParam();
    const bool talking = param.crowd == CrowdKind::Talking;
    // Every place is taken within the first second; the crowd then grows by `perSecond`, which
    // is more than the places free within a newcomer's first seconds.
    const int seconds = talking ? 60 : 40;
    const int perSecond = talking ? 10 : 30;
    const int reconnectAt = talking ? 20 : 15;  // the console's connection lost, back 5 s later
    // Once the server is full, every few seconds.
    const int newcomerEvery = talking ? 5 : 3;
    const int clients = kMaxConnections + seconds * perSecond + kNewcomers + 2;
    if (!raiseDescriptorLimit(2 * clients + 256)) {
        GTEST_SKIP() << "needs " << 2 * clients + 256 << " open files";
    }
    ManualClock clock;
    TestServer s(crowdConfig(param.password), onTheClock(clock));
    ASSERT_NE(s.port, 0);
    FakeBackend backend(*s.bus);
    auto console = openConsole(s.port, param.password);
    ASSERT_NE(console, nullptr);
    clock.advance(std::chrono::seconds(1));

    struct Crowder {
        std::unique_ptr<RawConn> conn;
        bool upgraded = false;
        int joined = 0;  // the second it came
    };
    std::vector<Crowder> crowd;
    const auto join = [&](int second) {
        Crowder member{
            std::make_unique<RawConn>(
                s.port, fmt::format("127.1.{}.{}", crowd.size() / 250, 1 + crowd.size() % 250)),
            false, second};
        if (talking && member.conn->send(upgradeRequest("127.0.0.1"))) {
            member.upgraded =
                member.conn->readUntil("\r\n\r\n", kPollLimit).starts_with("HTTP/1.1 101");
            if (member.upgraded) member.conn->send(kGetStatus);
        }
        crowd.push_back(std::move(member));
    };
    int answered = 0;
    int newcomers = 0;
    for (int second = 0; second < seconds; ++second) {
        if (param.reconnects && second == reconnectAt) {
            EXPECT_TRUE(stillOpen(*console)) << "lost before its reconnect";
            console.reset();
        }
        if (param.reconnects && second == reconnectAt + 5) {
            console = openConsole(s.port, param.password);
            ASSERT_NE(console, nullptr) << "reconnecting at " << second;
        }
        const int arrivals = second == 0 ? kMaxConnections : perSecond;
        const auto step = std::chrono::milliseconds(1000) / arrivals;
        const bool newcomerNow =
            second > 0 && second % newcomerEvery == 0 && newcomers < kNewcomers;
        for (int i = 0; i < arrivals; ++i) {
            if (newcomerNow && i == 0) {
                // Its first message a tenth of a second after its upgrade, one more of the crowd
                // having come meanwhile.
                auto newcomer = openWebSocket(s.port, fmt::format("127.2.0.{}", 1 + newcomers++),
                                              param.password ? kCredentials : "");
                join(second);
                clock.advance(std::chrono::milliseconds(100));
                if (newcomer && askStatus(*newcomer, std::chrono::seconds(1))) ++answered;
            } else {
                join(second);
            }
            clock.advance(step);
        }
        for (auto& member : crowd) {
            if (!member.conn) continue;
            const int age = second - member.joined;
            if (!talking && age >= 4) {
                member.conn.reset();
            } else if (talking && age > 0 && age % 2 == 0) {
                // Fails once it has made way.
                member.conn->send(member.upgraded ? kGetStatus : upgradeRequest("127.0.0.1"));
            }
        }
    }
    EXPECT_EQ(newcomers, kNewcomers);
    EXPECT_GE(answered, kNewcomers - 1);
    EXPECT_TRUE(s.logs->contains(
        "Too many connections; closing one of the address that holds the most for each new one"));
    // The console was never pushed out: the connection it has is the one it opened last.
    EXPECT_TRUE(stillOpen(*console));
    EXPECT_TRUE(askStatus(*console));
}

INSTANTIATE_TEST_SUITE_P(
    Crowds, ConsoleInACrowd,
    ::testing::Values(
        ConsoleCase{"TalkingConnectedBefore", CrowdKind::Talking, false, false},
        ConsoleCase{"TalkingReconnects", CrowdKind::Talking, true, false},
        ConsoleCase{"TalkingConnectedBeforeWithPassword", CrowdKind::Talking, false, true},
        ConsoleCase{"TalkingReconnectsWithPassword", CrowdKind::Talking, true, true},
        ConsoleCase{"SilentConnectedBefore", CrowdKind::Silent, false, false},
        ConsoleCase{"SilentReconnects", CrowdKind::Silent, true, false},
        ConsoleCase{"SilentConnectedBeforeWithPassword", CrowdKind::Silent, false, true},
        ConsoleCase{"SilentReconnectsWithPassword", CrowdKind::Silent, true, true}),
    [](const ::testing::TestParamInfo<ConsoleCase>& info) { return info.param.name; });

// The console's page and its six assets, each ending in a text of its own.
struct ConsoleFile {
    const char* path;
    const char* content;
};
constexpr ConsoleFile kConsoleFiles[] = {
    {"index.html", "<h1>console</h1>"},
    {"main.mjs", "export const main = 1;"},
    {"main.css", "body { margin: 0 }"},
    {"components/calendar.mjs", "export const calendar = 1;"},
    {"components/player.mjs", "export const player = 1;"},
    {"vendor/calendar.min.js", "var calendar = 1;"},
    {"vendor/hls.min.js", "var hls = 1;"},
};

FileTree consoleFiles() {
    std::map<std::string, std::string_view> files;
    for (const ConsoleFile& f : kConsoleFiles) files.emplace(f.path, f.content);
    return FileTree::fromEntries(files);
}

// A GET of the file on a new connection from the console's address, sent at once.
std::unique_ptr<RawConn> startFetch(unsigned short port, const ConsoleFile& file, bool password) {
    auto c = std::make_unique<RawConn>(port, "127.0.0.1");
    c->send(fmt::format("GET /{} HTTP/1.1\r\nHost: 127.0.0.1\r\n{}\r\n", file.path,
                        password ? kCredentials : ""));
    return c;
}

// Whether the fetch was answered 200 with the whole file.
bool fetched(RawConn& c, const ConsoleFile& file) {
    const std::string answer = c.readUntil(file.content, kPollLimit);
    return answer.starts_with("HTTP/1.1 200 OK") && answer.ends_with(file.content);
}

// The console in a browser: its page with a WebSocket open, reloaded now and then.
class ReloadingConsole {
  public:
    ReloadingConsole(unsigned short port, bool password) : port_(port), password_(password) {}

    // Loads the page as a browser does when the operator reloads it: the page, then its six
    // assets at once, each over a new connection, which go once the page has them; then a new
    // WebSocket that asks for the schedule and the status, and the page's WebSocket before it
    // goes. How many of those eight fetches failed.
    int reload() {
        int failed = 0;
        std::vector<std::unique_ptr<RawConn>> fetches;
        fetches.push_back(startFetch(port_, kConsoleFiles[0], password_));
        if (!fetched(*fetches.back(), kConsoleFiles[0])) ++failed;
        for (const ConsoleFile& asset : std::span(kConsoleFiles).subspan(1)) {
            fetches.push_back(startFetch(port_, asset, password_));
        }
        for (std::size_t i = 1; i < fetches.size(); ++i) {
            if (!fetched(*fetches[i], kConsoleFiles[i])) ++failed;
        }
        fetches.clear();
        auto webSocket = openConsole(port_, password_);
        if (!webSocket) return failed + 1;
        webSocket_ = std::move(webSocket);
        return failed;
    }
    static constexpr int kFetches = std::size(kConsoleFiles) + 1;

    // Its WebSocket has not been closed by the server.
    bool connected() { return webSocket_ && stillOpen(*webSocket_); }

  private:
    const unsigned short port_;
    const bool password_;
    std::unique_ptr<RawConn> webSocket_;
};

enum class Holding {
    // Each holds a connection that has sent nothing, and opens another when it is closed.
    Silent,
    // Each asks for the page without the password every second, answered 401, over a new
    // connection when its own was closed.
    Refused,
    // Each sends a request without the password whose body comes a byte a second (it would be
    // answered 401 once whole), over a new connection when its own was closed: busy all along.
    Trickling,
};

struct ReloadCase {
    const char* name;
    Holding crowd;
    bool password;
    int failuresInTen;  // of the console's fetches, at most
};

void PrintTo(const ReloadCase& c, std::ostream* out) {
    *out << c.name;
}

class ConsoleReloadsInACrowd : public ::testing::TestWithParam<ReloadCase> {};

// Whether a request without the password on the crowd member's connection was refused 401.
bool refusedAgain(RawConn& c) {
    return c.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n") &&
           c.readUntil("401 Unauthorized\n", kPollLimit).starts_with("HTTP/1.1 401");
}

// A crowd of a tenth more addresses than there are places (1,100 against 1,000, scaled down)
// holds every place; the console, whose WebSocket has been open since before the crowd came,
// reloads every 6 s for 45 s: its fetches are answered, its WebSocket stays, and newcomers from
// other addresses are answered.
TEST_P(ConsoleReloadsInACrowd, ItsFetchesAreAnsweredAndNewcomersToo) {
    const ReloadCase& param = GetParam();
    const int crowdSize = kMaxConnections + kMaxConnections / 10;
    constexpr int kSeconds = 45;
    constexpr int kReloadEvery = 6;
    constexpr int kNewcomerEvery = 4;
    const int clients = crowdSize + 2 * ReloadingConsole::kFetches + kNewcomers;
    if (!raiseDescriptorLimit(2 * clients + 256)) {
        GTEST_SKIP() << "needs " << 2 * clients + 256 << " open files";
    }
    ManualClock clock;
    TestServer s(crowdConfig(param.password), onTheClock(clock), consoleFiles());
    ASSERT_NE(s.port, 0);
    FakeBackend backend(*s.bus);
    ReloadingConsole console(s.port, param.password);
    ASSERT_EQ(console.reload(), 0);
    clock.advance(std::chrono::minutes(1));

    std::vector<std::unique_ptr<RawConn>> crowd(crowdSize);
    const auto holdPlace = [&](int i) {
        auto& member = crowd[i];
        switch (param.crowd) {
            case Holding::Silent:
                if (member && stillOpen(*member)) return;
                break;
            case Holding::Refused:
                if (member && refusedAgain(*member)) return;
                break;
            case Holding::Trickling:
                if (member && stillOpen(*member) && member->send("x")) return;
                break;
        }
        member =
            std::make_unique<RawConn>(s.port, fmt::format("127.1.{}.{}", i / 250, 1 + i % 250));
        if (param.crowd == Holding::Refused) refusedAgain(*member);
        if (param.crowd == Holding::Trickling) {
            member->send("POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 1000\r\n\r\nx");
        }
    };
    int fetches = 0;
    int failed = 0;
    int answered = 0;
    int newcomers = 0;
    for (int second = 0; second < kSeconds; ++second) {
        for (int i = 0; i < crowdSize; ++i) holdPlace(i);
        EXPECT_TRUE(console.connected()) << "closed by " << second;
        if (second % kReloadEvery == 0) {
            failed += console.reload();
            fetches += ReloadingConsole::kFetches;
        }
        if (second % kNewcomerEvery == 1 && newcomers < kNewcomers) {
            auto newcomer = openWebSocket(s.port, fmt::format("127.2.0.{}", 1 + newcomers++),
                                          param.password ? kCredentials : "");
            clock.advance(std::chrono::milliseconds(100));
            if (newcomer && askStatus(*newcomer, std::chrono::seconds(1))) ++answered;
        }
        clock.advance(std::chrono::seconds(1));
    }
    EXPECT_LE(failed * 10, fetches * param.failuresInTen) << failed << " of " << fetches;
    EXPECT_TRUE(console.connected());
    EXPECT_EQ(newcomers, kNewcomers);
    EXPECT_GE(answered * 10, kNewcomers * 9);
    // The crowd held every place meanwhile.
    EXPECT_TRUE(s.logs->contains(
        "Too many connections; closing one of the address that holds the most for each new one"));
}

INSTANTIATE_TEST_SUITE_P(
    Crowds, ConsoleReloadsInACrowd,
    ::testing::Values(ReloadCase{"Silent", Holding::Silent, false, 1},
                      ReloadCase{"SilentWithPassword", Holding::Silent, true, 1},
                      ReloadCase{"RefusedWithPassword", Holding::Refused, true, 0},
                      ReloadCase{"TricklingWithPassword", Holding::Trickling, true, 0}),
    [](const ::testing::TestParamInfo<ReloadCase>& info) { return info.param.name; });

}  // namespace
}  // namespace trevanik::webserver::testing
