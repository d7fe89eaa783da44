// Every rule that counts clients by their address goes by the key the listener made as it
// accepted the connection, whatever form the peer's address has: a link-local client, which the
// system names with its zone ("fe80::1%lo"), is one address as 127.0.0.1 and ::1 are. Its clients
// need a private network namespace whose loopback interface holds fe80::1 (CMakeLists.txt adds
// it there); elsewhere the test is skipped.
#include <gtest/gtest.h>

#include <fstream>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "backend/webserver/internal/websocket/commit_rate.h"
#include "tests/support/wait/manual_clock.h"
#include "tests/support/wait/poll_until.h"
#include "tests/webserver/support.h"

namespace trevanik::webserver::testing {
namespace {

using trevanik::testing::kPollLimit;
using trevanik::testing::ManualClock;

constexpr int kConnections = 6;
constexpr int kCommitsEach = 5;  // a connection's own burst: only its address's rule can refuse

const std::string kCommitSuccess = R"({"action":"commitSuccess")";
const std::string kRefusedForAddress = "Too many commits from this address";
const std::string kRefusedForConnection = "Too many commits from this connection";

bool loopbackHoldsLinkLocal() {
    std::ifstream addresses("/proc/net/if_inet6");
    for (std::string line; std::getline(addresses, line);) {
        if (line.rfind("fe800000000000000000000000000001 ", 0) == 0 && line.ends_with(" lo")) {
            return true;
        }
    }
    return false;
}

std::size_t occurrences(const std::string& text, const std::string& what) {
    std::size_t n = 0;
    for (auto at = text.find(what); at != std::string::npos; at = text.find(what, at + 1)) ++n;
    return n;
}

struct Tally {
    std::size_t taken = 0;
    std::size_t refusedForAddress = 0;
    std::size_t refusedForConnection = 0;
};

// Six WebSockets from each address commit five times each, all at once, while no time passes on
// the commit rule's clock: of each address's thirty commits twenty are taken and ten refused
// "from this address", for the link-local client as for the others.
TEST(PeerAddress, ABurstOfCommitsFromEachFormOfAddressIsHeldToItsAddresssShare) {
    if (!loopbackHoldsLinkLocal()) {
        GTEST_SKIP() << "the loopback interface holds no fe80::1: run the test under "
                        "tests/support/netns/run.sh as its CMakeLists.txt does";
    }
    ASSERT_EQ(websocket::kCommitsPerAddress.burst, 20);
    ManualClock clock;
    Options o = fastOptions();
    o.hub.commitClock = clock.function();
    TestServer s(config::WebServerConfig{}, o);
    ASSERT_NE(s.port, 0);
    FakeBackend backend(*s.bus);

    const std::vector<std::string> addresses = {"127.0.0.1", "::1", "fe80::1%lo"};
    std::map<std::string, std::vector<std::unique_ptr<RawConn>>> conns;
    for (const auto& from : addresses) {
        for (int i = 0; i < kConnections; ++i) {
            auto c = std::make_unique<RawConn>(s.port, from);
            ASSERT_TRUE(c->connected()) << from;
            ASSERT_TRUE(c->send(upgradeRequest("127.0.0.1"))) << from;
            ASSERT_EQ(c->readUntil("\r\n\r\n", kPollLimit).rfind("HTTP/1.1 101", 0), 0u) << from;
            conns[from].push_back(std::move(c));
        }
    }
    const std::string commit =
        clientTextFrame(R"({"action":"commitSchedule","payload":{"schedule":[]}})");
    std::string burst;
    for (int i = 0; i < kCommitsEach; ++i) burst += commit;
    for (const auto& from : addresses) {
        for (auto& c : conns[from]) ASSERT_TRUE(c->send(burst)) << from;
    }

    std::map<std::string, Tally> tallies;
    for (const auto& from : addresses) {
        for (auto& c : conns[from]) {
            const std::string got = c->readUntil(
                [](const std::string& text) {
                    return occurrences(text, kCommitSuccess) +
                               occurrences(text, R"({"action":"commitError")") >=
                           static_cast<std::size_t>(kCommitsEach);
                },
                kPollLimit);
            Tally& t = tallies[from];
            t.taken += occurrences(got, kCommitSuccess);
            t.refusedForAddress += occurrences(got, kRefusedForAddress);
            t.refusedForConnection += occurrences(got, kRefusedForConnection);
        }
    }
    for (const auto& from : addresses) {
        const Tally& t = tallies[from];
        EXPECT_EQ(t.taken, 20u) << from;
        EXPECT_EQ(t.refusedForAddress, 10u) << from;
        EXPECT_EQ(t.refusedForConnection, 0u) << from;
    }
    EXPECT_EQ(backend.commits.size(), 60u);
}

}  // namespace
}  // namespace trevanik::webserver::testing
