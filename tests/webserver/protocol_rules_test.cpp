// Pure rules of the web server: the envelope, Basic credentials, log redaction, request paths,
// content types, client addresses, the origin and Host rules, connection identifiers and
// connection counts.
#include <chrono>
#include <map>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "backend/webserver/auth.h"
#include "backend/webserver/host_check.h"
#include "backend/webserver/http_types.h"
#include "backend/webserver/internal/net/limits.h"
#include "backend/webserver/internal/websocket/commit_rate.h"
#include "backend/webserver/internal/websocket/envelope.h"
#include "backend/webserver/internal/websocket/hub.h"
#include "backend/webserver/redact.h"
#include "backend/webserver/static_files.h"
#include "tests/support/wait/manual_clock.h"

namespace trevanik::webserver {
namespace {

using namespace std::chrono_literals;
using websocket::decodeEnvelope;

TEST(Envelope, DecodesActionAndKeepsPayloadBytesUntouched) {
    struct Case {
        std::string text;
        bool ok;
        std::string action;
        std::string payload;
    };
    // Far deeper than anything may nest: the envelope is read without decoding it.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string digits401 = std::string(401, '9');
    const Case cases[] = {
        {R"({"action":"getStatus","payload":{}})", true, "getStatus", "{}"},
        {R"({"action":"startPreview","payload":)" + deep + "}", true, "startPreview", deep},
        {R"({"action":"startPreview","other":)" + deep + "}", false, "", ""},
        // Numbers no double holds are JSON: the payload goes on as it is, for its reader to judge.
        {R"({"action":"commitSchedule","payload":{"n":1e400}})", true, "commitSchedule",
         R"({"n":1e400})"},
        {R"({"payload":[-)" + digits401 + R"(],"action":"commitSchedule","other":)" + digits401 +
             "}",
         true, "commitSchedule", "[-" + digits401 + "]"},
        {R"( {"payload": {"b" : 1.50, "a":[1, "x]}"]} , "action":"commitSchedule"} )", true,
         "commitSchedule", R"({"b" : 1.50, "a":[1, "x]}"]})"},
        {R"({"ACTION":"getSchedule","Payload":null})", true, "getSchedule", "null"},
        {R"({"action":"a","action":"b"})", true, "b", ""},
        {R"({"action":"a","action":null})", true, "a", ""},
        {R"({"other":1})", true, "", ""},
        {"null", true, "", ""},
        {R"({"action":5})", false, "", ""},
        {R"(["getStatus"])", false, "", ""},
        {R"("getStatus")", false, "", ""},
        {"not json", false, "", ""},
        {R"({"action":"getStatus"} trailing)", false, "", ""},
    };
    for (const auto& c : cases) {
        auto msg = decodeEnvelope(c.text);
        ASSERT_EQ(msg.ok(), c.ok) << c.text;
        if (!c.ok) continue;
        EXPECT_EQ(msg->Action, c.action) << c.text;
        EXPECT_EQ(msg->Payload, c.payload) << c.text;
    }
}

TEST(Envelope, EncodesCompactWithHtmlSafeEscapes) {
    auto text = websocket::encodeEnvelope("previewError", "{ \"error\" : \"a <b> & c\\n\" }");
    ASSERT_TRUE(text.ok());
    EXPECT_EQ(text.value(),
              R"({"action":"previewError","payload":{"error":"a \u003cb\u003e \u0026 c\n"}})");
    EXPECT_EQ(websocket::encodeEnvelope("x", "").value(), R"({"action":"x","payload":null})");
    EXPECT_FALSE(websocket::encodeEnvelope("x", "{broken").ok());
    EXPECT_EQ(websocket::compactJson("\"\xe2\x80\xa8\"").value(), "\"\\u2028\"");
}

TEST(BasicAuth, ParsesOnlyWellFormedCredentials) {
    struct Case {
        std::string header;
        std::optional<std::pair<std::string, std::string>> want;
    };
    const Case cases[] = {
        {"Basic YWRtaW46c2VjcmV0", std::make_pair("admin", "secret")},
        {"basic YWRtaW46c2VjcmV0", std::make_pair("admin", "secret")},
        {"Basic YWRtaW46czpl", std::make_pair("admin", "s:e")},  // admin:s:e
        {"Basic YWRtaW4=", std::nullopt},                        // no colon
        {"Basic YWRtaW46c2VjcmV0=", std::nullopt},               // bad padding
        {"Basic ???", std::nullopt},
        {"Bearer YWRtaW46c2VjcmV0", std::nullopt},
        {"", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(parseBasicAuth(c.header), c.want) << c.header;
    EXPECT_TRUE(constantTimeEqual("secret", "secret"));
    EXPECT_FALSE(constantTimeEqual("secret", "secreT"));
    EXPECT_FALSE(constantTimeEqual("secret", "secret2"));
    EXPECT_TRUE(constantTimeEqual("", ""));
}

TEST(Redact, HidesUserInformationQueriesAndStreamKeys) {
    const std::pair<std::string, std::string> cases[] = {
        {"rtmp://user:pw@live.example/app/streamkey123",
         "rtmp://REDACTED@live.example/app/REDACTED"},
        {"rtmps://live.example:443/app/key?auth=1",
         "rtmps://live.example:443/app/REDACTED?REDACTED"},
        {"srt://10.0.0.1:9000?streamid=secret&passphrase=pw", "srt://10.0.0.1:9000?REDACTED"},
        {"rtsp://admin:admin@cam/stream1", "rtsp://REDACTED@cam/stream1"},
        {"https://example.com/page?token=abc#frag", "https://example.com/page?REDACTED#REDACTED"},
        {"C:/media/clip.mp4", "C:/media/clip.mp4"},
        {"/media/clip.mp4", "/media/clip.mp4"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(redactAddress(in), want) << in;
    EXPECT_EQ(redactTarget("/ws?token=abc"), "/ws?REDACTED");
    EXPECT_EQ(redactTarget("/hls/preview-1/playlist.m3u8"), "/hls/preview-1/playlist.m3u8");
}

TEST(RequestPath, IsDecodedAndCleanedBeforeRouting) {
    const std::pair<std::string, std::string> cases[] = {
        {"/", "/"},
        {"/hls/preview-1/playlist.m3u8?x=1", "/hls/preview-1/playlist.m3u8"},
        {"/hls/%2e%2e/%2E%2E/etc/passwd", "/etc/passwd"},
        {"/hls/..%2f..%2fsecret", "/secret"},
        {"//hls///a//b", "/hls/a/b"},
        {"/a/./b/../c/", "/a/c/"},
        {"/../../..", "/"},
        {"/ws", "/ws"},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(decodeRequestPath(in).value(), want) << in;
    EXPECT_FALSE(decodeRequestPath("/bad%zz").ok());
    EXPECT_FALSE(decodeRequestPath("/bad%2").ok());
    EXPECT_FALSE(decodeRequestPath("/nul%00byte").ok());
}

TEST(ContentType, FollowsTheExtension) {
    const std::pair<std::string, std::string> cases[] = {
        {"main.mjs", "text/javascript; charset=utf-8"},
        {"vendor/x/hls.min.js", "text/javascript; charset=utf-8"},
        {"index.html", "text/html; charset=utf-8"},
        {"MAIN.CSS", "text/css; charset=utf-8"},
        {"favicon.svg", "image/svg+xml"},
        {"playlist.m3u8", "application/vnd.apple.mpegurl"},
        {"part0_segment000.ts", "video/mp2t"},
        {"noextension", "application/octet-stream"},
    };
    for (const auto& [name, want] : cases) EXPECT_EQ(contentTypeFor(name), want) << name;
}

TEST(ClientIP, PrefersValidProxyHeadersThenThePeer) {
    struct Case {
        HeaderList headers;
        std::string remote;
        std::string want;
    };
    const Case cases[] = {
        {{{"X-Forwarded-For", "unknown, 10.0.0.7"}}, "127.0.0.1:5000", "10.0.0.7"},
        {{{"CF-Connecting-IP", " 203.0.113.9 "}, {"X-Real-IP", "198.51.100.1"}},
         "1.2.3.4:1",
         "203.0.113.9"},
        {{{"CF-Connecting-IP", "nonsense"}, {"X-Real-IP", "2001:db8::1"}},
         "1.2.3.4:1",
         "2001:db8::1"},
        {{}, "[::1]:5000", "127.0.0.1"},
        {{}, "[2001:db8::2]:80", "2001:db8::2"},
        {{}, "192.0.2.5:80", "192.0.2.5"},
    };
    for (const auto& c : cases) {
        Request req;
        req.headers = c.headers;
        req.remoteAddr = c.remote;
        EXPECT_EQ(websocket::getClientIP(req), c.want) << c.remote;
    }
}

TEST(OriginRule, AcceptsNoOriginOrTheServersOwnSchemeHostAndPort) {
    struct Case {
        std::optional<std::string> origin;
        std::optional<std::string> host;
        bool tls;
        bool want;
    };
    const Case cases[] = {
        {std::nullopt, "127.0.0.1:8080", false, true},
        {"http://127.0.0.1:8080", "127.0.0.1:8080", false, true},
        {"http://LOCALHOST:8080", "localhost:8080", false, true},
        {"https://Console.Example:8443", "console.example:8443", true, true},
        {"http://[::1]:8080", "[::1]:8080", false, true},
        {"http://[0:0::1]:8080", "[::1]:8080", false, true},
        // A port left out is its scheme's default.
        {"http://127.0.0.1:80", "127.0.0.1", false, true},
        {"https://console.example", "console.example:443", true, true},
        {"http://127.0.0.1", "127.0.0.1:8080", false, false},
        {"http://127.0.0.1:9999", "127.0.0.1:8080", false, false},
        {"https://127.0.0.1:8080", "127.0.0.1:8080", false, false},
        {"http://127.0.0.1:8080", "127.0.0.1:8080", true, false},
        {"http://console.example:443", "console.example", true, false},
        {"ws://127.0.0.1:8080", "127.0.0.1:8080", false, false},
        {"http://evil@127.0.0.1:8080", "127.0.0.1:8080", false, false},
        {"http://evil.example", "127.0.0.1:8080", false, false},
        {"http://127.0.0.1:8080/", "127.0.0.1:8080", false, false},
        {"null", "127.0.0.1:8080", false, false},
        {"", "127.0.0.1:8080", false, false},
        {"http://127.0.0.1:8080", std::nullopt, false, false},
    };
    for (const auto& c : cases) {
        Request req;
        req.tls = c.tls;
        if (c.host) req.headers.emplace_back("Host", *c.host);
        if (c.origin) req.headers.emplace_back("Origin", *c.origin);
        EXPECT_EQ(websocket::checkSameOrigin(req), c.want)
            << c.origin.value_or("<none>") << " on " << c.host.value_or("<none>")
            << (c.tls ? " over TLS" : "");
    }
}

TEST(HostRule, ServesIpLiteralsAndTheMachinesOwnOrListedNamesOnly) {
    struct Case {
        std::vector<std::string> hosts;  // each one Host header
        unsigned version;
        int want;  // 0: the request goes on
    };
    const AllowedHosts allowed({"studio-pc", "studio-pc.example.lan", "console.example.org"});
    const Case cases[] = {
        {{"127.0.0.1:8080"}, 11, 0},
        {{"192.0.2.2:8080"}, 11, 0},
        {{"[::1]:8080"}, 11, 0},
        {{"[fe80::1]"}, 11, 0},
        {{"localhost"}, 11, 0},
        {{"localhost:8080"}, 11, 0},
        {{"LocalHost.:8080"}, 11, 0},
        {{"studio-pc:8080"}, 11, 0},
        {{"STUDIO-PC.example.lan."}, 11, 0},
        {{"Console.Example.Org.:8080"}, 11, 0},
        // Rebinding needs a name: a browser always sends the page's own.
        {{"evil.example:8080"}, 11, 403},
        {{"evil.example"}, 10, 403},
        {{"x.console.example.org"}, 11, 403},
        {{"localhost.evil.example"}, 11, 403},
        {{"127.0.0.1.evil.example"}, 11, 403},
        {{"evil@127.0.0.1:8080"}, 11, 400},
        {{"127.0.0.1:8080/x"}, 11, 400},
        {{"127.0.0.1:99999"}, 11, 400},
        {{"127.0.0.1:-1"}, 11, 400},
        {{"[::1"}, 11, 400},
        {{"evil..example"}, 11, 400},
        {{"127.0.0.1", "evil.example"}, 11, 400},
        // An empty value is malformed in any version; HTTP/1.1 requires the header, HTTP/1.0
        // does not.
        {{""}, 11, 400},
        {{""}, 10, 400},
        {{}, 11, 400},
        {{}, 10, 0},
    };
    for (const auto& c : cases) {
        Request req;
        req.version = c.version;
        for (const auto& h : c.hosts) req.headers.emplace_back("Host", h);
        auto refused = refuseForeignHost(req, allowed);
        EXPECT_EQ(refused ? refused->status : 0, c.want)
            << ::testing::PrintToString(c.hosts) << " HTTP/1." << c.version % 10;
    }
}

TEST(HostRule, OwnNamesComeFromTheHostNameAndItsHostsFileLines) {
    struct Case {
        std::string hostName;
        std::string hostsFile;
        std::vector<std::string> want;
    };
    const Case cases[] = {
        {"vm", "127.0.0.1 localhost\n127.0.0.1 runsc\n127.0.0.1 vm\n", {"vm", "vm.local"}},
        {"studio-pc",
         "127.0.0.1\tlocalhost\n127.0.1.1\tstudio-pc.example.lan studio-pc # this machine\n"
         "::1 localhost ip6-localhost\n",
         {"studio-pc", "studio-pc.example.lan", "studio-pc.local"}},
        {"Studio-PC.Example.Lan", "", {"studio-pc", "studio-pc.example.lan", "studio-pc.local"}},
        {"studio-pc",
         "# 10.0.0.1 studio-pc evil.example\n10.0.0.2 other-host studio\n",
         {"studio-pc", "studio-pc.local"}},
        {"", "127.0.0.1 localhost\n", {}},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(ownHostNames(c.hostName, c.hostsFile), c.want) << c.hostName;
    }
}

TEST(ConnectionID, Is32LowerCaseHexCharactersAndFresh) {
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        auto id = websocket::generateID();
        ASSERT_EQ(id.size(), 32u);
        EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos) << id;
        seen.insert(id);
    }
    EXPECT_EQ(seen.size(), 100u);
}

// An IPv4 address counts alone, also in its IPv6-mapped form; an IPv6 one with its /64 network.
TEST(ConnectionCounts, CountPerAddressAndIPv6PerNetwork) {
    using Taken = net::ConnectionCounts::Taken;
    struct Case {
        const char* address;
        Taken want;
    };
    const Case cases[] = {
        {"127.0.0.2", Taken::Yes},           {"::ffff:127.0.0.2", Taken::Yes},
        {"127.0.0.2", Taken::AddressFull},   {"127.0.0.3", Taken::Yes},
        {"2001:db8::1", Taken::Yes},         {"2001:db8::ffff:1", Taken::Yes},
        {"2001:db8::2", Taken::AddressFull}, {"2001:db8:0:1::1", Taken::Yes},
        {"10.0.0.1", Taken::ServerFull},
    };
    net::ConnectionCounts counts;
    std::vector<std::unique_ptr<net::Slot>> held;
    for (const auto& c : cases) {
        auto key = AddressKey(boost::asio::ip::make_address(c.address));
        auto admission = counts.take(key, 6, 2);
        EXPECT_EQ(admission.taken, c.want) << c.address;
        EXPECT_EQ(admission.slot != nullptr, c.want == Taken::Yes) << c.address;
        EXPECT_EQ(admission.madeWay, nullptr) << c.address;  // none of them is idle
        held.push_back(std::move(admission.slot));
    }
    // A connection that ends makes room for its address again.
    const auto mapped = AddressKey(boost::asio::ip::make_address("127.0.0.2"));
    held.front().reset();
    EXPECT_EQ(counts.take(mapped, 6, 2).taken, Taken::Yes);
}

// A connection as the counts see it: closing is left to its owner.
struct CountedConnection final : net::Connection {
    void closeIfIdle() override {}
    void closeNow() override {}
};

// At the cap a connection of the address that holds the most gives its place to the new one: an
// idle one first, the longest idle, then the newest busy one; an address that holds no more than
// the newcomer's keeps its connections, and one that made way no longer counts, whatever its
// session does next.
TEST(ConnectionCounts, TheAddressHoldingTheMostMakesWayForANewConnection) {
    using Taken = net::ConnectionCounts::Taken;
    auto from = [](const char* address) {
        return AddressKey(boost::asio::ip::make_address(address));
    };
    net::ConnectionCounts counts;
    struct Opened {
        std::shared_ptr<CountedConnection> connection = std::make_shared<CountedConnection>();
        std::unique_ptr<net::Slot> slot;  // none when refused
        std::shared_ptr<net::Connection> madeWay;
    };
    // Each has had a request answered.
    auto open = [&](const char* address) {
        auto admission = counts.take(from(address), 6, 4);
        Opened o;
        o.slot = std::move(admission.slot);
        o.madeWay = std::move(admission.madeWay);
        if (o.slot) {
            o.slot->attach(o.connection);
            o.slot->shown(false);
        }
        return o;
    };
    // 127.0.0.2 holds three, 127.0.0.3 two (the longest idle of all among them), and a console
    // of 127.0.0.4, which has talked, one.
    Opened b1 = open("127.0.0.3");
    Opened a1 = open("127.0.0.2");
    Opened a2 = open("127.0.0.2");
    Opened a3 = open("127.0.0.2");
    Opened b2 = open("127.0.0.3");
    Opened console = open("127.0.0.4");
    for (Opened* busy : {&a1, &a3, &b2, &console}) ASSERT_TRUE(busy->slot->busy());
    a2.slot->idle();

    // The idle one of the address that holds the most, though another address's is idle longer.
    Opened d = open("127.0.0.5");
    EXPECT_EQ(d.madeWay, a2.connection);
    EXPECT_EQ(counts.total(), 6u);
    // Two addresses hold the most: the one with an idle connection gives it.
    Opened e = open("127.0.0.6");
    EXPECT_EQ(e.madeWay, b1.connection);
    // The address that holds the most has only requests in progress: the newest goes.
    Opened f = open("127.0.0.7");
    EXPECT_EQ(f.madeWay, a3.connection);
    EXPECT_EQ(counts.total(), 6u);
    // Going idle again or busy does not bring one back; its end gives back nothing more.
    a3.slot->idle();
    EXPECT_FALSE(a3.slot->busy());
    a3.slot.reset();
    EXPECT_EQ(counts.total(), 6u);

    // Every address holds one now: the console's own address holds as much as any, so its new
    // connection may only take the place of one of its own idle ones, and there is none.
    Opened refused = open("127.0.0.4");
    EXPECT_EQ(refused.slot, nullptr);
    EXPECT_EQ(refused.madeWay, nullptr);
    EXPECT_EQ(counts.take(from("127.0.0.4"), 6, 4).taken, Taken::ServerFull);
    // A newcomer from an address that holds none takes the place of the longest idle; a session
    // that has already ended is passed over.
    d.connection.reset();
    Opened g = open("127.0.0.8");
    EXPECT_EQ(g.madeWay, e.connection);
    EXPECT_EQ(counts.total(), 6u);
    EXPECT_TRUE(console.slot->busy());
}

// What a connection of the crowd has done.
enum class Done {
    Nothing,      // sent no whole request, or was refused
    ReadingBody,  // its first request's body is still coming
    Answering,    // its first request is being answered
    Upgraded,     // its request went past the checks, and it is busy: a WebSocket, say
    HadItsSay,    // and it has sent a message
};

// A connection as the counts see it, opened at the test's time; it sends its first request at
// once, and is upgraded unless told otherwise. With a password asked for, one that comes beyond
// the cap waits until its request's header comes.
class CountedCrowd {
  public:
    CountedCrowd(std::size_t max, std::chrono::seconds grace, bool password = false)
        : max_(max), password_(password) {
        counts_.setGrace(grace, clock.function());
    }

    // Opens a connection under the name and says which one made way for it: "none" when none
    // had to, "refused" when it was closed at once.
    std::string open(const std::string& name, const char* address, Done done = Done::Upgraded,
                     bool credentialed = false) {
        const std::string madeWay = arrive(name, address);
        if (madeWay == "refused") return madeWay;
        const std::string judged = sendHeader(name, done, credentialed);
        return judged == "none" ? madeWay : judged;
    }
    // The connection comes and sends nothing yet: which one made way for it, as open() says;
    // beyond the cap with a password asked for, the one waiting longest.
    std::string arrive(const std::string& name, const char* address) {
        auto admission =
            counts_.take(AddressKey(boost::asio::ip::make_address(address)), max_, max_, password_);
        if (!admission.slot) return "refused";
        auto connection = std::make_shared<CountedConnection>();
        admission.slot->attach(connection);
        open_[name] = {connection, std::move(admission.slot)};
        return forget(admission.madeWay);
    }
    // Its first request's header comes, holding the password or not, and the connection does
    // what `done` says. Which one made way for it then, as open() says.
    std::string sendHeader(const std::string& name, Done done, bool credentialed = false) {
        net::Slot& slot = *open_.at(name).slot;
        std::string madeWay = "none";
        if (auto judged = slot.judge(credentialed, max_, max_)) {
            if (judged->taken != net::ConnectionCounts::Taken::Yes) {
                open_.erase(name);
                return "refused";
            }
            madeWay = forget(judged->madeWay);
        }
        if (done == Done::Upgraded || done == Done::HadItsSay) slot.shown(false);
        if (done == Done::Answering) {
            EXPECT_TRUE(slot.answering()) << name;
        }
        if (done == Done::Upgraded || done == Done::ReadingBody) {
            EXPECT_TRUE(slot.busy()) << name;
        }
        if (done == Done::HadItsSay) {
            EXPECT_TRUE(slot.answering(true)) << name;
            slot.answered();
        }
        return madeWay;
    }
    // Opens each a second after the one before, none of them making way for another.
    void openOneASecond(std::initializer_list<std::pair<const char*, const char*>> named) {
        for (const auto& [name, address] : named) {
            EXPECT_EQ(open(name, address), "none") << name;
            clock.advance(1s);
        }
    }
    // The connection ends.
    void close(const std::string& name) { open_.erase(name); }
    std::set<std::string> names() const {
        std::set<std::string> all;
        for (const auto& entry : open_) all.insert(entry.first);
        return all;
    }

    trevanik::testing::ManualClock clock;

  private:
    // The name of the connection that made way, which is gone now; "none" for none.
    std::string forget(const std::shared_ptr<net::Connection>& madeWay) {
        if (!madeWay) return "none";
        for (auto it = open_.begin(); it != open_.end(); ++it) {
            if (it->second.connection != madeWay) continue;
            std::string name = it->first;
            open_.erase(it);
            return name;
        }
        return "unknown";
    }

    struct Open {
        std::shared_ptr<CountedConnection> connection;
        std::unique_ptr<net::Slot> slot;
    };
    net::ConnectionCounts counts_;
    const std::size_t max_;
    const bool password_;
    std::map<std::string, Open> open_;
};

// Every address holds one connection, a console's among them: each new one from another address
// takes the place of the newest, so a crowd that comes after the console makes way among its own.
// For its first seconds a connection that is its address's only one does not make way, so a
// newcomer is not pushed out before its first request or message. IPv6 addresses count by their
// /64 network: one /48 is many addresses.
TEST(ConnectionCounts, TheNewestMakesWayButNotBeforeItHasHadItsFirstSeconds) {
    CountedCrowd crowd(4, 5s);
    EXPECT_EQ(crowd.open("console", "127.0.0.1"), "none");
    crowd.clock.advance(1min);
    crowd.openOneASecond(
        {{"a", "2001:db8:7:1::1"}, {"b", "2001:db8:7:2::1"}, {"c", "2001:db8:7:3::1"}});
    crowd.clock.advance(8s);

    struct Step {
        std::string name;
        const char* address;
        std::string madeWay;
    };
    const Step steps[] = {
        {"d", "2001:db8:7:4::1", "c"},
        // d is new: the one before it goes.
        {"newcomer", "127.0.0.9", "b"},
        {"e", "2001:db8:7:5::1", "a"},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(crowd.open(step.name, step.address), step.madeWay) << step.name;
        crowd.clock.advance(1s);
    }
    crowd.clock.advance(5s);
    // Settled now: the newest goes, then the one before it, and the console last of all.
    EXPECT_EQ(crowd.open("f", "2001:db8:7:6::1"), "e");
    EXPECT_EQ(crowd.open("g", "2001:db8:7:7::1"), "newcomer");
    EXPECT_EQ(crowd.names(), (std::set<std::string>{"console", "d", "f", "g"}));
}

// Connections that are each their address's only one and new: a newcomer is refused rather than
// one of them pushed out, unless an address holds more than one (also one /64 network with two
// IPv6 addresses), whose connections make way however new.
TEST(ConnectionCounts, ANewConnectionMakesWayOnlyForAnAddressThatHoldsFewer) {
    CountedCrowd crowd(3, 5s);
    crowd.openOneASecond({{"a", "127.0.0.2"}, {"b", "2001:db8:7:1::1"}, {"c", "2001:db8:7:2::1"}});
    EXPECT_EQ(crowd.open("d", "2001:db8:7:3::1"), "refused");
    crowd.clock.advance(1s);  // a is 4 s old
    EXPECT_EQ(crowd.open("d", "2001:db8:7:3::1"), "refused");
    crowd.clock.advance(1s);
    EXPECT_EQ(crowd.open("d", "2001:db8:7:3::1"), "a");

    CountedCrowd pair(3, 5s);
    pair.openOneASecond(
        {{"a", "127.0.0.2"}, {"b1", "2001:db8:7:1::1"}, {"b2", "2001:db8:7:1:ffff::1"}});
    EXPECT_EQ(pair.open("c", "2001:db8:7:2::1"), "b2");
    // Now every address holds one, each of them new.
    EXPECT_EQ(pair.open("d", "2001:db8:7:3::1"), "refused");
}

// Connections that have had nothing answered make way first, whatever their age, the one accepted
// first of them first: a crowd that connects and waits does not push out a console that is past
// its first seconds, and a newcomer that has been answered has its first seconds again.
TEST(ConnectionCounts, ConnectionsThatHaveDoneNothingMakeWayFirstWhateverTheirAge) {
    CountedCrowd crowd(4, 5s);
    EXPECT_EQ(crowd.open("console", "127.0.0.1"), "none");
    crowd.clock.advance(1min);
    EXPECT_EQ(crowd.open("silent1", "127.0.1.1", Done::Nothing), "none");
    EXPECT_EQ(crowd.open("silent2", "127.0.1.2", Done::Nothing), "none");
    EXPECT_EQ(crowd.open("answered", "127.0.1.3"), "none");
    struct Step {
        std::string name;
        const char* address;
        Done done;
        std::string madeWay;
    };
    const Step steps[] = {
        {"silent3", "127.0.1.4", Done::Nothing, "silent1"},
        {"silent4", "127.0.1.5", Done::Nothing, "silent2"},
        {"newcomer", "127.0.0.9", Done::Upgraded, "silent3"},
        {"silent5", "127.0.1.6", Done::Nothing, "silent4"},
        // The only one that has done nothing goes, however new.
        {"silent6", "127.0.1.7", Done::Nothing, "silent5"},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(crowd.open(step.name, step.address, step.done), step.madeWay) << step.name;
        crowd.clock.advance(100ms);
    }
    crowd.clock.advance(6s);
    EXPECT_EQ(crowd.open("late", "127.0.1.8"), "silent6");
    // All answered now: the newest of those past their first seconds, never the console.
    EXPECT_EQ(crowd.open("later", "127.0.1.9"), "newcomer");
    EXPECT_EQ(crowd.names(), (std::set<std::string>{"console", "answered", "late", "later"}));
}

// One that has done nothing makes way for a new connection of any address, also of one that holds
// as many as any (each holds one here, the console's address too, whose only connection is
// busy); one whose request is being answered never makes way, though it has done nothing yet.
TEST(ConnectionCounts, OneThatHasDoneNothingMakesWayForAnyAddressOneBeingAnsweredNever) {
    CountedCrowd crowd(3, 5s);
    EXPECT_EQ(crowd.open("console", "127.0.0.1", Done::HadItsSay), "none");
    crowd.clock.advance(1min);
    EXPECT_EQ(crowd.open("answering", "127.0.1.1", Done::Answering), "none");
    EXPECT_EQ(crowd.open("silent", "127.0.1.2", Done::Nothing), "none");
    crowd.clock.advance(1s);
    EXPECT_EQ(crowd.open("page", "127.0.0.1", Done::Answering), "silent");
    // The console's address holds the most now, none of it idle, and the other is being answered.
    EXPECT_EQ(crowd.open("asset", "127.0.0.1", Done::Answering), "refused");
    EXPECT_EQ(crowd.names(), (std::set<std::string>{"console", "answering", "page"}));

    // The address that holds the most gives its busy connection of the newest standing, unless
    // that is being answered.
    CountedCrowd pair(2, 5s);
    EXPECT_EQ(pair.open("busy", "127.0.1.1"), "none");
    pair.clock.advance(1s);
    EXPECT_EQ(pair.open("answering", "127.0.1.1", Done::Answering), "none");
    pair.clock.advance(10s);
    EXPECT_EQ(pair.open("newcomer", "127.0.2.1"), "busy");
}

// With a password asked for, a new connection beyond the cap waits for its first request's
// header. One without the password then takes only the place of another without it, never one
// with it, though that would make way by every other rule; one with it takes the place of one
// without it first, whatever that has done, wherever it comes from and however new. Of those
// waiting, the one waiting longest makes way for the next: a crowd without the password, of any
// number of addresses, never takes the operator's places.
TEST(ConnectionCounts, WithAPasswordOneThatGaveItNeverMakesWayForOneThatHasNot) {
    CountedCrowd crowd(4, 5s, true);
    EXPECT_EQ(crowd.open("console", "127.0.0.1", Done::HadItsSay, true), "none");
    EXPECT_EQ(crowd.open("page", "127.0.0.1", Done::Upgraded, true), "none");
    crowd.clock.advance(1min);
    EXPECT_EQ(crowd.open("a", "127.0.1.1", Done::Nothing), "none");
    EXPECT_EQ(crowd.open("b", "127.0.1.2", Done::ReadingBody), "none");
    crowd.clock.advance(10s);
    struct Step {
        std::string name;
        const char* address;
        Done done;
        bool credentialed;
        std::string madeWay;
    };
    const Step steps[] = {
        {"c", "127.0.1.3", Done::Nothing, false, "a"},
        {"d", "127.0.1.4", Done::Nothing, false, "c"},
        {"e", "127.0.1.5", Done::ReadingBody, false, "d"},
        // The console's address holds the most, both its connections long settled.
        {"f", "127.0.1.6", Done::Nothing, false, "b"},
        {"console again", "127.0.0.1", Done::HadItsSay, true, "f"},
        // e is new and its address's only connection: no other rule would let it make way.
        {"asset", "127.0.0.1", Done::Upgraded, true, "e"},
        {"g", "127.0.1.7", Done::Nothing, false, "refused"},
    };
    for (const auto& step : steps) {
        // It waits, not yet counted, until its header comes.
        EXPECT_EQ(crowd.arrive(step.name, step.address), "none") << step.name;
        EXPECT_EQ(crowd.sendHeader(step.name, step.done, step.credentialed), step.madeWay)
            << step.name;
    }
    const auto waiting = net::ConnectionCounts::waitingMost(4);
    for (std::size_t i = 0; i < waiting; ++i) {
        EXPECT_EQ(crowd.arrive(fmt::format("w{}", i), "127.0.2.1"), "none") << i;
    }
    EXPECT_EQ(crowd.arrive("one more", "127.0.2.2"), "w0");
    EXPECT_EQ(crowd.sendHeader("w1", Done::Nothing), "refused");
    EXPECT_EQ(crowd.open("reload", "127.0.0.1", Done::Answering, true), "refused");
    EXPECT_EQ(crowd.names().count("console"), 1u);

    // So at an address's share: its connection idle longest makes way, unless that has the
    // password and the new one not.
    CountedCrowd share(2, 5s, true);
    EXPECT_EQ(share.open("kept alive", "127.0.0.1", Done::Nothing, true), "none");
    EXPECT_EQ(share.open("spare", "127.0.0.1", Done::Nothing), "none");
    EXPECT_EQ(share.open("without", "127.0.0.1", Done::Nothing), "spare");
    EXPECT_EQ(share.open("with", "127.0.0.1", Done::Nothing, true), "kept alive");
}

// A crowd that fills every place within a console's first seconds, each of it having had its say:
// its newest make way, never the console, which is past its first seconds; one that has yet to
// send its first message keeps its first seconds.
TEST(ConnectionCounts, ACrowdThatHasHadItsSayMakesWayWithinItsFirstSeconds) {
    CountedCrowd crowd(4, 5s);
    EXPECT_EQ(crowd.open("console", "127.0.0.1", Done::HadItsSay), "none");
    crowd.clock.advance(4s);
    EXPECT_EQ(crowd.open("a", "127.0.1.1", Done::HadItsSay), "none");
    crowd.clock.advance(100ms);
    EXPECT_EQ(crowd.open("newcomer", "127.0.0.9"), "none");
    crowd.clock.advance(100ms);
    EXPECT_EQ(crowd.open("b", "127.0.1.2", Done::HadItsSay), "none");
    crowd.clock.advance(2s);
    EXPECT_EQ(crowd.open("c", "127.0.1.3", Done::HadItsSay), "b");
    EXPECT_EQ(crowd.open("d", "127.0.1.4", Done::HadItsSay), "c");
    crowd.clock.advance(1s);
    EXPECT_EQ(crowd.open("e", "127.0.1.5", Done::HadItsSay), "d");
    EXPECT_EQ(crowd.names(), (std::set<std::string>{"console", "a", "newcomer", "e"}));
}

// An address that held a connection long keeps its standing when it reconnects: once its lost
// connection has ended (for 5 min after) or before that has been noticed. Past its first seconds
// the console that reconnected makes way after a crowd that came later, as the one it replaced
// did; a crowd of more addresses than are remembered, which held theirs long too but came later,
// does not push its standing out of what is remembered.
TEST(ConnectionCounts, AnAddressThatHeldAConnectionLongKeepsItsStandingWhenItReconnects) {
    constexpr int kCrowd = 1100;
    const auto address = [](int network, int i) {
        return fmt::format("127.{}.{}.{}", network, i / 250, 1 + i % 250);
    };
    struct Case {
        const char* name;
        bool endedFirst;  // the lost connection has ended before the console reconnects
        std::chrono::seconds away;
        bool kept;
    };
    const Case cases[] = {
        {"reconnects 5 s after its connection ended", true, 5s, true},
        {"reconnects before its lost connection has ended", false, 5s, true},
        {"comes back 6 min after its connection ended", true, 6min, false},
    };
    for (const auto& c : cases) {
        CountedCrowd crowd(kCrowd + 1, 5s);
        ASSERT_EQ(crowd.open("console", "127.0.0.1"), "none") << c.name;
        crowd.clock.advance(1min);
        for (int i = 0; i < kCrowd; ++i) {
            ASSERT_EQ(crowd.open("crowd" + std::to_string(i), address(1, i).c_str()), "none");
        }
        crowd.clock.advance(11s);
        if (c.endedFirst) crowd.close("console");
        for (int i = 0; i < kCrowd; ++i) crowd.close("crowd" + std::to_string(i));
        crowd.clock.advance(c.away);
        for (int i = 0; i + 1 < kCrowd; ++i) {
            ASSERT_EQ(crowd.open("new" + std::to_string(i), address(2, i).c_str()), "none");
        }
        crowd.clock.advance(1s);
        ASSERT_EQ(crowd.open("console again", "127.0.0.1"), "none") << c.name;
        if (!c.endedFirst) crowd.close("console");
        crowd.clock.advance(6s);
        ASSERT_EQ(crowd.open("x", "127.3.0.1"), "none") << c.name;
        const std::string madeWay = crowd.open("y", "127.3.0.2");
        EXPECT_EQ(madeWay == "console again", !c.kept) << c.name << ": " << madeWay;
        EXPECT_TRUE(madeWay.starts_with("new") || madeWay == "console again") << madeWay;
    }
}

// Incoming bytes are held within the total and, per address (an IPv6 one by its /64), within its
// share; what is given back is free again for that address and for all.
TEST(ReceiveBudget, AnAddressHoldsItsShareAndAllTogetherTheTotal) {
    using Taken = net::ReceiveBudget::Taken;
    const auto key = [](const char* address) {
        return AddressKey(boost::asio::ip::make_address(address));
    };
    net::ReceiveBudget budget;
    constexpr std::size_t kTotal = 100, kShare = 40;
    const struct {
        const char* address;
        std::size_t bytes;
        Taken taken;
    } steps[] = {
        {"10.0.0.1", 30, Taken::Yes},
        {"10.0.0.1", 11, Taken::AddressFull},  // 41 of its 40
        {"10.0.0.1", 10, Taken::Yes},
        {"2001:db8:1:2::1", 40, Taken::Yes},
        {"2001:db8:1:2:ffff::9", 1, Taken::AddressFull},  // the same /64
        {"10.0.0.2", 41, Taken::AddressFull},
        {"10.0.0.2", 15, Taken::Yes},  // 95 of the 100
        {"10.0.0.3", 6, Taken::Full},
        {"10.0.0.3", 5, Taken::Yes},
    };
    for (const auto& step : steps) {
        EXPECT_EQ(budget.take(key(step.address), step.bytes, kTotal, kShare), step.taken)
            << step.address << " " << step.bytes;
    }
    (void)budget.give(key("10.0.0.1"), 40);
    EXPECT_EQ(budget.take(key("10.0.0.3"), 35, kTotal, kShare), Taken::Yes);
    EXPECT_EQ(budget.take(key("10.0.0.1"), 6, kTotal, kShare), Taken::Full);
    EXPECT_EQ(budget.take(key("10.0.0.1"), 5, kTotal, kShare), Taken::Yes);
}

// A connection commits 5 times in a row, then once every 2 s; an address, all its connections
// together, 20 times, then twice a second. A refused commit is not counted.
TEST(CommitRate, ConnectionsAndAddressesCommitNoFasterThanAPersonCould) {
    using namespace std::chrono_literals;
    auto now = std::make_shared<websocket::CommitRate::Clock::time_point>();
    websocket::CommitRate rate([now] { return *now; });
    const std::string tooFastForConnection =
        "Too many commits from this connection: at most 5 in a row, then one every 2 s; try "
        "again shortly";
    const std::string tooFastForAddress =
        "Too many commits from this address: at most 20 in a row, then one every 0.5 s; try "
        "again shortly";
    std::vector<websocket::RateCount> conns(6);
    const auto commit = [&](std::size_t conn, const std::string& address = "10.0.0.1") {
        return rate.admit(conns[conn], AddressKey(boost::asio::ip::make_address(address)))
            .value_or("taken");
    };
    for (int i = 0; i < 5; ++i) EXPECT_EQ(commit(0), "taken") << i;
    EXPECT_EQ(commit(0), tooFastForConnection);
    *now += 1999ms;
    EXPECT_EQ(commit(0), tooFastForConnection);
    *now += 1ms;
    EXPECT_EQ(commit(0), "taken");
    EXPECT_EQ(commit(0), tooFastForConnection);
    // Long after, its four connections commit 5 times each: the address's twenty.
    *now += 1h;
    for (std::size_t c = 0; c < 4; ++c) {
        for (int i = 0; i < 5; ++i) EXPECT_EQ(commit(c), "taken") << c << " " << i;
    }
    EXPECT_EQ(commit(4), tooFastForAddress);
    EXPECT_EQ(commit(4, "10.0.0.2"), "taken");  // another address counts on its own
    *now += 500ms;
    EXPECT_EQ(commit(4), "taken");
    EXPECT_EQ(commit(5), tooFastForAddress);
    // Long after, an address starts afresh, however many others have committed meanwhile.
    *now += 1h;
    for (int a = 0; a < 200; ++a) {
        websocket::RateCount once;
        EXPECT_FALSE(rate.admit(once, AddressKey(boost::asio::ip::make_address("10.1.0." +
                                                                               std::to_string(a))))
                         .has_value());
    }
    for (int i = 0; i < 5; ++i) EXPECT_EQ(commit(5), "taken") << i;
}

// Large messages are handled a limited number of bytes at a time, in the order they came; one
// larger than the limit is handled alone, and one whose connection ended while it waited is
// never handled.
TEST(HandlingTurns, LargeMessagesWaitTheirTurnInOrder) {
    net::HandlingTurns turns;
    turns.setLimit(10);
    std::vector<std::string> handled;
    auto enter = [&](std::size_t bytes, const std::string& name) {
        return turns.enter(bytes, [&handled, name] { handled.push_back(name); });
    };
    const auto first = enter(4, "first");
    const auto second = enter(8, "second");  // 12 would go over 10: waits
    const auto third = enter(1, "third");    // would fit, but the second came before it
    EXPECT_EQ(handled, std::vector<std::string>({"first"}));
    turns.leave(first);
    EXPECT_EQ(handled, std::vector<std::string>({"first", "second", "third"}));
    const auto huge = enter(20, "huge");
    const auto cancelled = enter(1, "cancelled");
    turns.leave(second);
    turns.leave(third);
    EXPECT_EQ(handled.back(), "huge");
    turns.leave(cancelled);  // its connection ended while it waited
    turns.leave(huge);
    EXPECT_EQ(handled.back(), "huge");
    enter(3, "after");
    EXPECT_EQ(handled.back(), "after");
}

// A client whose pool keeps more kept-alive connections than its address's share (as Node's fetch
// does under load) still gets its next one: its own connection idle longest makes way, never
// another address's, and with none of its own idle the new one is refused.
TEST(ConnectionCounts, AtItsSharePlaceIsMadeOnlyByTheAddresssOwnIdleConnection) {
    using Taken = net::ConnectionCounts::Taken;
    const auto key = AddressKey(boost::asio::ip::make_address("127.0.0.2"));
    const auto other = AddressKey(boost::asio::ip::make_address("127.0.0.3"));
    net::ConnectionCounts counts;
    std::vector<std::shared_ptr<CountedConnection>> connections;
    std::vector<std::unique_ptr<net::Slot>> slots;
    auto open = [&](const net::ConnectionCounts::Key& from) {
        auto admission = counts.take(from, 10, 2);
        if (admission.slot) {
            connections.push_back(std::make_shared<CountedConnection>());
            admission.slot->attach(connections.back());
            slots.push_back(std::move(admission.slot));
        }
        return admission;
    };
    ASSERT_EQ(open(other).taken, Taken::Yes);
    slots.back()->idle();  // idle longest of all, but another address's
    for (int i = 0; i < 2; ++i) {
        ASSERT_EQ(open(key).taken, Taken::Yes);
        ASSERT_TRUE(slots.back()->busy());  // a request in progress
    }
    EXPECT_EQ(open(key).taken, Taken::AddressFull);  // neither of its own is idle

    slots[2]->idle();
    slots[1]->idle();
    auto admitted = open(key);
    EXPECT_EQ(admitted.taken, Taken::Yes);
    EXPECT_TRUE(admitted.sameAddress);
    EXPECT_EQ(admitted.madeWay, connections[2]);
    EXPECT_EQ(counts.total(), 3u);
    EXPECT_FALSE(slots[2]->busy());
    EXPECT_TRUE(slots[0]->busy());  // the other address's kept its place
}

}  // namespace
}  // namespace trevanik::webserver
