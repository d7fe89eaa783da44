// The WebSocket protocol end to end: a real client on "/ws", the bus on the other side.
#include <atomic>
#include <latch>
#include <set>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "base/json_depth.h"
#include "tests/support/wait/poll_until.h"
#include "tests/webserver/manual_timers.h"
#include "tests/webserver/support.h"

namespace trevanik::webserver::testing {
namespace {

namespace ev = trevanik::eventbus;
using ::testing::HasSubstr;
using trevanik::testing::ManualTimers;

#if defined(__SANITIZE_THREAD__)
// Drives the WebSocket hub end to end over real sockets. Each test starts a TestServer, connects
// browsers (WsClient for framed traffic, RawConn for hand-built upgrade requests and frames), and
// watches the other side through bus subscriptions, Recorders and the captured log. Commands a
// browser sends are published as bus records; a FakeBackend or the test's own subscription answers
// them. Records published on the bus come back as action-plus-payload JSON envelopes. Hub timings
// and clocks are shortened or driven by hand so that each limit can be reached quickly, and
// ThreadSanitizer builds run fewer load clients because instrumentation slows every connection.
constexpr int kLoadClients = 40;
#else
constexpr int kLoadClients = 200;
#endif

// Builds the browser wire form. The payload is pasted in raw, not quoted, so callers pass JSON
// text, and the action is not escaped either. With the default payload, envelope("getStatus")
// gives {"action":"getStatus","payload":{}}.
std::string envelope(const std::string& action, const std::string& payload = "{}") {
    return R"({"action":")" + action + R"(","payload":)" + payload + "}";
}

TEST(Protocol, CommandsBecomeRecordsAndRepliesReachTheAskingBrowser) {
    Options noSegmenter = fastOptions();
    // A program directory that does not exist makes startPreview fail at once with the "binary not
    // found" previewError asserted below, so nothing is launched.
    noSegmenter.previews.programDir = fs::path("/nonexistent");
    TestServer s({}, noSegmenter);
    FakeBackend backend(*s.bus);
    Recorder<ev::GetScheduleRequested> scheduleRequests(*s.bus);
    auto client = WsClient::connect(s.port);
    ASSERT_NE(client, nullptr);

    const std::string status =
        R"({"action":"currentStatus","payload":{"obsConnected":true,"obsVersion":"30.1.2","virtualCamActive":false}})";
    // Two requests sent back to back must get two separate replies, one per request, in order.
    client->send(envelope("getStatus"));
    client->send(envelope("getStatus"));
    EXPECT_EQ(client->next(), status);
    EXPECT_EQ(client->next(), status);

    const std::string schedule = R"({ "version": "1.0", "schedule": [ {"id": "a", "x": 1.50} ] })";
    // The members are in reverse order, with spaces and a 1.50 number. The backend must receive
    // the payload byte for byte as sent rather than re-serialised, which the equality check below
    // pins.
    client->send(R"({"payload": )" + schedule + R"(, "action": "commitSchedule"})");
    EXPECT_EQ(client->next(), R"({"action":"commitSuccess","payload":{}})");
    ASSERT_EQ(backend.commits.size(), 1u);
    EXPECT_EQ(backend.commits[0], schedule);

    client->send(envelope("getSchedule"));
    ASSERT_TRUE(scheduleRequests.waitCount(1));
    // The hub stamps each request with the asking connection's ClientID. The test reads it from
    // the recorded record so it can address a reply to this browser alone.
    const std::string id = scheduleRequests.items()[0].ClientID;
    EXPECT_EQ(client->next(200ms), std::nullopt);  // no schedule loaded: no answer
    OrderedJson doc =
        OrderedJson::parse(R"({"version":"1.0","scheduleName":"<main>","schedule":[]})");
    ev::Publish(*s.bus,
                ev::WebSocketSendMessageToClient{id, "currentSchedule", ev::shareJson(doc)});
    EXPECT_EQ(
        client->next(),
        R"({"action":"currentSchedule","payload":{"version":"1.0","scheduleName":"\u003cmain\u003e","schedule":[]}})");

    // The URI carries a user-info part. The log check at the end requires that this part never
    // appears in any log line.
    client->send(envelope(
        "startPreview",
        R"({"inputKind":"ffmpeg_source","uri":"rtmp://u:p@h/app/key","inputSettings":{}})"));
    EXPECT_EQ(
        client->next(),
        R"({"action":"previewError","payload":{"error":"parvolet binary not found. Please ensure parvolet is installed."}})");
    client->send(envelope("stopPreview"));
    client->send(envelope("getStatus"));
    EXPECT_EQ(client->next(), status);  // stopPreview answered nothing

    // An action with the wrong case, a JSON null and an object without an action are all treated
    // as unknown messages here and the connection stays open. The inputs in
    // MalformedMessagesEndTheConnection end it instead.
    for (const std::string& odd :
         {envelope("GetStatus"), std::string("null"), std::string(R"({"payload":{}})")}) {
        client->send(odd);
    }
    client->send(envelope("getStatus"));
    EXPECT_EQ(client->next(), status);  // still open after unknown actions
    // Told once: the other two came within the minute.
    EXPECT_EQ(s.logs->count("Unknown message action"), 1u);
    // Even though startPreview failed and was logged, the URI's user-info part must not have been
    // written.
    EXPECT_EQ(s.logs->count("rtmp://u:p@h"), 0u);
}

TEST(Protocol, BusRecordsAreBroadcastInTheirBrowserForm) {
    TestServer s;
    auto a = WsClient::connect(s.port);
    auto b = WsClient::connect(s.port);
    ASSERT_TRUE(a && b);
    // Waits for two "connected" lines so that both browsers are registered before the first
    // publish. Otherwise a broadcast could reach only one of them.
    ASSERT_TRUE(s.logs->waitFor("WebSocket connected", 2));
    // The half-second fraction checks that times keep their sub-second part in RFC 3339 form,
    // written as ".5" without padding.
    const GoTime t = parseRFC3339("2024-05-01T10:00:00.5Z").value();
    auto program = std::make_shared<ev::Program>();
    program->ID = "p1";
    program->Title = "Morning";
    program->Start = t;
    program->End = t;

    // Each case publishes one bus record and gives the exact text both browsers must receive. The
    // virtual-cam records keep a capitalised "Timestamp" key while the others use "timestamp". The
    // disconnect's error text ("boom") is not forwarded; the reason is always "disconnected".
    struct Case {
        std::function<void()> publish;
        std::string want;
    };
    const Case cases[] = {
        {[&] {
             ev::Publish(*s.bus, ev::OBSConnected{"30.1.2", t});
         },
         R"({"action":"obsConnected","payload":{"obsVersion":"30.1.2","timestamp":"2024-05-01T10:00:00.5Z"}})"},
        {[&] {
             ev::Publish(*s.bus, ev::OBSDisconnected{Error("boom"), t});
         },
         R"({"action":"obsDisconnected","payload":{"reason":"disconnected","timestamp":"2024-05-01T10:00:00.5Z"}})"},
        {[&] { ev::Publish(*s.bus, ev::OBSVirtualCamStarted{t}); },
         R"({"action":"virtualCamStarted","payload":{"Timestamp":"2024-05-01T10:00:00.5Z"}})"},
        {[&] { ev::Publish(*s.bus, ev::OBSVirtualCamStopped{t}); },
         R"({"action":"virtualCamStopped","payload":{"Timestamp":"2024-05-01T10:00:00.5Z"}})"},
        {[&] {
             ev::Publish(*s.bus, ev::OBSProgramChanged{t, nullptr, program, 0});
         },
         R"({"action":"obsProgramChanged","payload":{"timestamp":"2024-05-01T10:00:00.5Z","currentProgram":{"id":"p1","title":"Morning","inputSettings":null,"transform":null,"start":"2024-05-01T10:00:00.5Z","end":"2024-05-01T10:00:00.5Z"}}})"},
        {[&] {
             // The payload text is parsed and written again: its spaces go away and "<b>" is
             // escaped.
             ev::Publish(*s.bus, ev::WebSocketBroadcastMessage{"custom", "[1, {\"a\": \"<b>\"}]"});
         },
         R"({"action":"custom","payload":[1,{"a":"\u003cb\u003e"}]})"},
    };
    // Each record must reach both browsers before the next one is published, so the order of
    // delivery is checked as well.
    for (const auto& c : cases) {
        c.publish();
        EXPECT_EQ(a->next(), c.want);
        EXPECT_EQ(b->next(), c.want);
    }
    EXPECT_TRUE(s.logs->waitFor("previousProgram=<none>"));
    // A broadcast payload that does not parse as JSON produces a marshal-failure log line.
    ev::Publish(*s.bus, ev::WebSocketBroadcastMessage{"broken", "{not json"});
    EXPECT_TRUE(s.logs->waitFor("Failed to marshal broadcast message"));
    // This ID has the same 32-character length the hub gives real connections but belongs to none
    // of them, so only a log line results.
    ev::Publish(*s.bus,
                ev::WebSocketSendMessageToClient{"0123456789abcdef0123456789abcdef", "x", {}});
    EXPECT_TRUE(s.logs->waitFor("Attempted to send to non-existent connection"));
}

TEST(Protocol, ACommandHoldsUpOnlyItsOwnConnectionsNextMessage) {
    TestServer s;
    // commandStarted signals that A's getSchedule handler is running. release keeps that handler
    // blocked until the test lets it go.
    std::latch commandStarted(1);
    std::latch release(1);
    std::mutex mu;
    std::map<std::string, std::set<std::thread::id>> threadsByClient;
    // Records which threads ran each client's getStatus and answers it with a StatusResponse. The
    // map is shared with hub threads, hence the mutex.
    auto sub = ev::Subscribe<ev::GetStatusRequested>(
        *s.bus, "ObsClient", [&](const ev::GetStatusRequested& r) {
            {
                std::lock_guard lock(mu);
                threadsByClient[r.ClientID].insert(std::this_thread::get_id());
            }
            ev::Publish(*s.bus, ev::StatusResponse{r.ClientID, false, "", false});
        });
    auto block = ev::Subscribe<ev::GetScheduleRequested>(*s.bus, "Scheduler",
                                                         [&](const ev::GetScheduleRequested&) {
                                                             commandStarted.count_down();
                                                             release.wait();
                                                         });
    ASSERT_TRUE(sub.ok() && block.ok());

    auto a = WsClient::connect(s.port);
    auto b = WsClient::connect(s.port);
    ASSERT_TRUE(a && b);
    // One answered status per client before any blocking gives both clients an entry in
    // threadsByClient.
    a->send(envelope("getStatus"));
    ASSERT_TRUE(a->next().has_value());
    b->send(envelope("getStatus"));
    ASSERT_TRUE(b->next().has_value());

    // A's command is held; A still receives, and B is still served.
    a->send(envelope("getSchedule"));
    // Proceeds only once A's command is inside the blocking handler, so everything below happens
    // while it runs.
    commandStarted.wait();
    // Broadcasts still reach A while its command is held, so delivery to a connection does not
    // wait on that connection's commands.
    ev::Publish(*s.bus, ev::OBSVirtualCamStarted{GoTime::now()});
    EXPECT_THAT(a->next().value_or(""), HasSubstr("virtualCamStarted"));
    EXPECT_THAT(b->next().value_or(""), HasSubstr("virtualCamStarted"));
    b->send(envelope("getStatus"));
    EXPECT_THAT(b->next().value_or(""), HasSubstr("currentStatus"));
    a->send(envelope("getStatus"));
    // A's second command is queued behind the one still held, so nothing arrives within 300 ms.
    EXPECT_EQ(a->next(300ms), std::nullopt);  // read only after the running command ends
    // Unblocking the handler lets A's queued getStatus run and be answered.
    release.count_down();
    EXPECT_THAT(a->next().value_or(""), HasSubstr("currentStatus"));

    // Commands run on the hub's few threads, whatever the number of browsers.
    std::lock_guard lock(mu);
    ASSERT_EQ(threadsByClient.size(), 2u);
    std::set<std::thread::id> all;
    for (const auto& [id, threads] : threadsByClient) all.insert(threads.begin(), threads.end());
    // No matter how many browsers there are, commands ran on at most commandThreads distinct
    // threads, and never on the test's own thread.
    EXPECT_LE(all.size(), static_cast<std::size_t>(websocket::Timings{}.commandThreads));
    EXPECT_EQ(all.count(std::this_thread::get_id()), 0u);
    sub.value()();
    block.value()();
}

TEST(Protocol, MalformedMessagesEndTheConnection) {
    config::WebServerConfig cfg;
    // A small limit keeps the at-limit message cheap to build and send.
    cfg.MaxMessageBytes = 16384;
    TestServer s(cfg);
    FakeBackend backend(*s.bus);
    Recorder<ev::WebSocketClientDisconnected> gone(*s.bus);

    // Exactly at the limit is read.
    std::string exact = envelope("getStatus", "\"\"");
    // The filler goes two characters from the end, inside the empty string payload, so the JSON
    // stays valid. The envelope is 35 characters, so 16349 x's bring it to exactly 16384.
    exact.insert(exact.size() - 2, std::string(16384 - exact.size(), 'x'));
    ASSERT_EQ(exact.size(), 16384u);
    auto ok = WsClient::connect(s.port);
    ok->send(exact);
    EXPECT_THAT(ok->next().value_or(""), HasSubstr("currentStatus"));

    // A member beside the payload nested too deeply is refused with its reason; the payload's
    // depth is for whoever decodes it.
    const std::string deep =
        std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
    struct Case {
        std::string text;
        int closeCode;  // 0: the connection ends without a close frame
        std::string closeReason;
    };
    // The first four cases are not objects with a string action, and they end the connection with
    // no close frame. Only the over-deep member gets a close frame: 1008, the WebSocket
    // policy-violation code, with its reason.
    const Case cases[] = {
        {"not json", 0, ""},
        {"[1,2]", 0, ""},
        {"\"getStatus\"", 0, ""},
        {R"({"action":7})", 0, ""},
        {R"({"action":"getStatus","extra":)" + deep + "}", 1008,
         "message nested deeper than 128 levels"},
    };
    std::size_t ended = 0;
    for (const auto& c : cases) {
        // A fresh connection for each case, because each case ends its connection.
        auto client = WsClient::connect(s.port);
        ASSERT_NE(client, nullptr);
        client->send(c.text);
        EXPECT_TRUE(client->waitClosed()) << c.text.substr(0, 30);
        EXPECT_EQ(client->closeCode(), c.closeCode) << c.text.substr(0, 30);
        EXPECT_EQ(client->closeReason(), c.closeReason) << c.text.substr(0, 30);
        ++ended;
        // ended grows by one per case, so waitCount waits for this case's disconnect record on top
        // of the earlier ones.
        ASSERT_TRUE(gone.waitCount(ended));
        // The recorded reason is client_closed even though the server ended the connection.
        EXPECT_EQ(gone.items().back().Reason, "client_closed");
    }
    // The first connection is unaffected by the others being closed.
    ok->send(envelope("getStatus"));
    EXPECT_THAT(ok->next().value_or(""), HasSubstr("currentStatus"));
}

TEST(Protocol, AScheduleOfRealSizeIsCommittedAndOneOverTheLimitIsAnswered) {
    TestServer s;  // the default limit
    FakeBackend backend(*s.bus);
    Recorder<ev::WebSocketClientDisconnected> gone(*s.bus);
    // Builds one realistic programme record with a distinct id. The loop below repeats it until
    // the schedule passes 1 MiB.
    auto program = [](int i) {
        return R"({"id":"p)" + std::to_string(i) +
               R"(","title":"Programme with a long enough title","enabled":true,)"
               R"("source":{"name":"n","inputKind":"ffmpeg_source","uri":"/srv/media/film.mp4"},)"
               R"("timing":{"start":"2026-01-05T07:00:00+01:00","end":"2026-01-05T09:00:00+01:00"}})";
    };
    std::string big = R"({"version":"1.0","schedule":[)";
    // The comma goes before every programme except the first (i == 0), so the array stays valid.
    for (int i = 0; big.size() < 1024 * 1024; ++i) big += (i ? "," : "") + program(i);
    big += "]}";
    auto client = WsClient::connect(s.port);
    ASSERT_NE(client, nullptr);
    client->send(envelope("commitSchedule", big));
    // Megabytes through a checked build on a busy machine took over five seconds.
    EXPECT_EQ(client->next(60s), R"({"action":"commitSuccess","payload":{}})");
    ASSERT_EQ(backend.commits.size(), 1u);
    EXPECT_EQ(backend.commits[0], big);

    // Matches the server's default message limit. 4 * 1024 * 1024 is the 4194304 in the expected
    // error text.
    const std::size_t limit = 4 * 1024 * 1024;
    std::string over = envelope("commitSchedule", "\"\"");
    // Fills the empty string payload so the whole message is limit + 1 = 4194305 bytes, one byte
    // over.
    over.insert(over.size() - 2, std::string(limit + 1 - over.size(), 'x'));
    client->send(over);
    // The sender is first told why, as a commitError, and then the connection is closed with 1009,
    // the WebSocket message-too-big code.
    EXPECT_EQ(
        client->next(60s),
        R"({"action":"commitError","payload":{"message":"Message too large: the limit is 4194304 bytes"}})");
    EXPECT_TRUE(client->waitClosed(60s));
    EXPECT_EQ(client->closeCode(), 1009);
    ASSERT_TRUE(gone.waitCount(1));
    EXPECT_EQ(gone.items()[0].Reason, "client_closed");
    EXPECT_EQ(s.logs->count("WebSocket message too large"), 1u);
    // The oversized commit never reached the backend; only the first schedule is there.
    EXPECT_EQ(backend.commits.size(), 1u);
}

TEST(Protocol, ForeignOriginIsRefusedAndProxyHeadersNameTheClient) {
    TestServer s;
    Recorder<ev::WebSocketClientConnected> connected(*s.bus);
    const std::string host = "127.0.0.1:" + std::to_string(s.port);
    RawConn foreign(s.port);
    // An Origin that differs from the Host gets a 403 instead of an upgrade.
    foreign.send(upgradeRequest(host, "Origin: http://evil.example\r\n"));
    EXPECT_THAT(foreign.readUntil("\r\n\r\n", 5s), HasSubstr("HTTP/1.1 403"));
    EXPECT_TRUE(s.logs->waitFor("WebSocket upgrade failed"));
    RawConn same(s.port);
    // An Origin that matches the Host is upgraded with 101. This raw connection is the first
    // recorded client.
    same.send(upgradeRequest(host, "Origin: http://" + host + "\r\n"));
    EXPECT_THAT(same.readUntil("\r\n\r\n", 5s), HasSubstr("HTTP/1.1 101"));

    auto client = WsClient::connect(
        s.port, {{"X-Forwarded-For", "proxy-name, 10.0.0.7"}, {"User-Agent", "TestBrowser/1.0"}});
    // Two records, not three: the refused upgrade never registered a client.
    ASSERT_TRUE(connected.waitCount(2));
    auto items = connected.items();
    EXPECT_EQ(items[0].IP, "127.0.0.1");
    EXPECT_EQ(items[1].IP, "10.0.0.7");
    EXPECT_EQ(items[1].UserAgent, "TestBrowser/1.0");
    EXPECT_EQ(items[1].ClientID.size(), 32u);
}

TEST(Protocol, SlowBrowserLosesMessagesWithoutBlockingTheBus) {
#if defined(__SANITIZE_THREAD__)
    GTEST_SKIP() << "needs tens of megabytes of traffic; too slow under ThreadSanitizer";
#endif
    Options o = fastOptions();
    // The stuck browser's queue must fill before its write deadline ends it; a busy machine may
    // take a second or more for the publishes, so the deadline is far beyond that.
    o.hub.writeWait = 5s;
    TestServer s({}, o);
    Recorder<ev::WebSocketClientDisconnected> gone(*s.bus);
    RawConn stuck(s.port);  // upgraded, then never reads
    stuck.send(upgradeRequest("127.0.0.1:" + std::to_string(s.port)));
    ASSERT_THAT(stuck.readUntil("\r\n\r\n", 5s), HasSubstr("101"));
    auto healthy = WsClient::connect(s.port);
    ASSERT_NE(healthy, nullptr);

    // Each broadcast is about 16 KB, so 2000 of them are roughly 32 MB. That is far more than the
    // stuck connection's queue and socket buffers hold, which forces drops.
    const std::string big = "\"" + std::string(16000, 'p') + "\"";
    for (int i = 0; i < 2000; ++i) ev::Publish(*s.bus, ev::WebSocketBroadcastMessage{"flood", big});
    EXPECT_TRUE(s.logs->waitFor("Connection send buffer full, dropping broadcast"));
    // The stuck browser's writer gives up after its write deadline and the connection ends.
    ASSERT_TRUE(gone.waitCount(1, 30s));
    // Exactly one write failure, the stuck connection's. The reading client never hit its
    // deadline.
    EXPECT_EQ(s.logs->count("Failed to write message"), 1u);
    // Drains whatever the healthy client received of the flood; it may also have lost some.
    while (healthy->next(500ms)) {
    }
    // A broadcast sent after the flood must still reach the healthy client. Reading stops at the
    // marker, and the last message read must be exactly the marker.
    ev::Publish(*s.bus, ev::WebSocketBroadcastMessage{"marker", "{}"});
    std::optional<std::string> last;
    while (auto m = healthy->next(2s)) {
        last = m;
        if (m->find("marker") != std::string::npos) break;
    }
    EXPECT_EQ(last, R"({"action":"marker","payload":{}})");
}

TEST(Protocol, SilentBrowserIsDroppedAfterThePongWaitWhileAnAnsweringOneStays) {
    Options o = fastOptions();
    // The answering browser's pongs must never be late, however busy the machine: a second of
    // silence is far beyond what a thread waiting to run is held up.
    o.hub.pingPeriod = 200ms;
    o.hub.pongWait = 1s;
    TestServer s({}, o);
    Recorder<ev::WebSocketClientDisconnected> gone(*s.bus);
    auto answering = WsClient::connect(s.port);
    // This raw connection never answers pings, so once pongWait passes without a pong the hub ends
    // it.
    RawConn silent(s.port);
    silent.send(upgradeRequest("127.0.0.1:" + std::to_string(s.port)));
    ASSERT_THAT(silent.readUntil("\r\n\r\n", 5s), HasSubstr("101"));
    ASSERT_TRUE(gone.waitCount(1, 5s));
    EXPECT_EQ(gone.items()[0].Reason, "client_closed");
    // The WsClient stays open for 1.5 s, longer than pongWait, and still receives broadcasts
    // afterwards.
    EXPECT_FALSE(answering->waitClosed(1500ms));
    ev::Publish(*s.bus, ev::OBSVirtualCamStopped{GoTime::now()});
    EXPECT_THAT(answering->next().value_or(""), HasSubstr("virtualCamStopped"));
}

// A browser that commits faster than a person could is told so, and its connection stays: the
// commit beyond the rule never reaches the scheduler, and one in time does again.
TEST(Protocol, CommitsFasterThanAPersonCouldAreRefusedWithTheReason) {
    // The commit limiter reads time from this shared value, which the test moves by hand. The
    // lambda holds a shared copy of the pointer, so both see the same time point.
    auto now = std::make_shared<websocket::CommitRate::Clock::time_point>();
    Options o = fastOptions();
    o.hub.commitClock = [now] { return *now; };
    TestServer s({}, o);
    FakeBackend backend(*s.bus);
    auto client = WsClient::connect(s.port);
    ASSERT_NE(client, nullptr);
    const std::string taken = R"({"action":"commitSuccess","payload":{}})";
    // The first burst commits are accepted at one unchanging instant.
    for (int i = 0; i < websocket::kCommitsPerConnection.burst; ++i) {
        client->send(envelope("commitSchedule", R"({"schedule":[]})"));
        EXPECT_EQ(client->next(), taken) << i;
    }
    // One more commit at the same instant is refused with the reason, and the connection stays.
    // The "refused" member marks it, so it could be told apart had it reached the backend.
    client->send(envelope("commitSchedule", R"({"schedule":[],"refused":true})"));
    EXPECT_EQ(client->next(),
              R"({"action":"commitError","payload":{"message":"Too many commits from this )"
              R"(connection: at most 5 in a row, then one every 2 s; try again shortly"}})");
    *now += websocket::kCommitsPerConnection.every;
    // After one interval has passed, exactly one more commit is accepted.
    client->send(envelope("commitSchedule", R"({"schedule":[]})"));
    EXPECT_EQ(client->next(), taken);
    // Six commits: the five of the burst plus the one after the wait; the refused one is not among
    // them.
    EXPECT_EQ(backend.commits.size(), 6u);
    EXPECT_TRUE(s.logs->waitFor("Commits refused: they come faster than a person commits"));
}

// A message has its time from its first bytes: control frames between its fragments, and more
// fragments, do not give it more. One that comes whole in time is handled, and a connection
// between messages waits as long as it likes.
TEST(Protocol, AMessageMustArriveWholeWithinItsTimeWhateverComesBetweenItsFragments) {
    Options o = fastOptions();
    // A message must arrive whole within 500 ms of its first fragment.
    o.hub.messageWait = 500ms;
    TestServer s({}, o);
    FakeBackend backend(*s.bus);
    const std::string upgrade = upgradeRequest("127.0.0.1:" + std::to_string(s.port));
    const auto opened = [&](RawConn& c) {
        return c.send(upgrade) && c.readUntil("\r\n\r\n", 5s).find("101") != std::string::npos;
    };
    const std::string status = R"({"action":"getStatus","payload":{}})";

    // Whole in time: fragments with a ping and a pong between them, sent at once.
    RawConn prompt(s.port);
    ASSERT_TRUE(opened(prompt));
    // These are WebSocket first bytes: 0x01 opens a text message without FIN, 0x89 is a ping, 0x00
    // is a non-final continuation, 0x8a is a pong and 0x80 is the final continuation. The control
    // frames sit between fragments, as the protocol allows.
    ASSERT_TRUE(prompt.send(clientFrame(0x01, status.substr(0, 10)) + clientFrame(0x89, "") +
                            clientFrame(0x00, status.substr(10, 10)) + clientFrame(0x8a, "") +
                            clientFrame(0x80, status.substr(20))));
    EXPECT_THAT(prompt.readUntil("currentStatus", 5s), HasSubstr("currentStatus"));

    // Begun and never finished, though fragments, pings and pongs keep coming.
    RawConn trickling(s.port);
    ASSERT_TRUE(opened(trickling));
    const auto begun = std::chrono::steady_clock::now();
    // Opens a text message with "{" and never finishes it.
    ASSERT_TRUE(trickling.send(clientFrame(0x01, "{")));
    std::string got;
    bool closed = false;
    const bool ended = trevanik::testing::pollFor(
        [&] {
            // Each poll sends another continuation fragment plus a ping and a pong, then reads for
            // 50 ms until the server closes.
            trickling.send(clientFrame(0x00, " ") + clientFrame(0x89, "") + clientFrame(0x8a, ""));
            got += trickling.readUntil([](const std::string&) { return false; }, 50ms, &closed);
            return closed;
        },
        10s);
    ASSERT_TRUE(ended);
    // The close came no earlier than messageWait after the first fragment, so the later fragments
    // and control frames did not extend its time.
    EXPECT_GE(std::chrono::steady_clock::now() - begun, o.hub.messageWait);
    // The timeout is reported as a commitError, with 500 ms written as 0.5 s.
    EXPECT_THAT(got, HasSubstr(R"({"action":"commitError","payload":{"message":"Message not )"
                               R"(received whole within 0.5 s; the connection was closed"}})"));

    // Between messages the connection waits: the one handled above is still served.
    ASSERT_TRUE(prompt.send(clientTextFrame(status)));
    EXPECT_THAT(prompt.readUntil("currentStatus", 5s), HasSubstr("currentStatus"));
}

// One kind of bad request a client can send again and again, and the lines it sets off.
struct BadRequest {
    // Shown in failure messages.
    const char* name;
    // Sends it once; true when its answer came, which the server sends after its lines.
    std::function<bool(const TestServer&)> send;
    // Every log line one sending triggers. Each line is checked against the once-a-minute rule.
    std::vector<std::string> lines;
};

TEST(Protocol, LinesThatABadClientSetsOffComeOnceAMinuteWithTheCountHeldBack) {
    // Manual timers drive the preview timers and the warning clocks of the hub and WHEP, so
    // advance(60s) moves the once-a-minute window without waiting.
    auto timers = std::make_shared<ManualTimers>();
    Options o = fastOptions();
    o.previews.timers = timers;
    o.hub.warningClock = o.whep.warningClock = sourcepreview::clockOf(timers);
    config::WebServerConfig cfg;
    // A small limit, so the 17000-character payload below is over it.
    cfg.MaxMessageBytes = 16384;
    TestServer s(cfg, o);
    FakeBackend backend(*s.bus);
    auto client = WsClient::connect(s.port);
    ASSERT_NE(client, nullptr);
    const BadRequest requests[] = {
        {"an unknown action",
         [&](const TestServer&) {
             // The getStatus answer arrives only after the unknown action before it was handled,
             // so its line is already logged.
             client->send(envelope("noSuchAction"));
             client->send(envelope("getStatus"));
             return client->next().value_or("").find("currentStatus") != std::string::npos;
         },
         {"Unknown message action"}},
        {"a page of another origin",
         [](const TestServer& s) {
             RawConn foreign(s.port);
             foreign.send(upgradeRequest("127.0.0.1:" + std::to_string(s.port),
                                         "Origin: http://evil.example\r\n"));
             // A new raw connection is made for each attempt; a foreign Origin gets a 403.
             return foreign.readUntil("\r\n\r\n", 5s).find(" 403 ") != std::string::npos;
         },
         {"WebSocket upgrade failed"}},
        {"a message over the limit",
         [](const TestServer& s) {
             // A new client each time, because a message over the limit closes its connection.
             auto c = WsClient::connect(s.port);
             c->send(envelope("commitSchedule", "\"" + std::string(17000, 'x') + "\""));
             return c->next().value_or("").find("commitError") != std::string::npos;
         },
         {"WebSocket message too large, closing the connection"}},
        {"a preview request that does not decode",
         [&](const TestServer&) {
             client->send(envelope("startPreview", "[]"));
             return client->next().value_or("").find("Invalid preview request format") !=
                    std::string::npos;
         },
         {"Failed to parse startPreview payload", "Preview error, sending to client"}},
        {"an offer while there is no live source",
         [](const TestServer& s) {
             // A WHEP offer while no live source exists is answered with 503.
             return curl({"-X", "POST", "--data", "v=0", s.base + "/whep/"}).status == 503;
         },
         {"WHEP request rejected: media source tracks are not available."}},
    };
    for (const auto& r : requests) {
        // Three sendings in a row log each line once; the other two are held back.
        for (int i = 0; i < 3; ++i) ASSERT_TRUE(r.send(s)) << r.name;
        for (const auto& line : r.lines) EXPECT_EQ(s.logs->count(line), 1u) << line;
        // A minute on, the next one is told with the two held back since.
        timers->advance(60s);
        ASSERT_TRUE(r.send(s)) << r.name;
        for (const auto& line : r.lines) {
            EXPECT_EQ(s.logs->count(line), 2u) << line;
            // The next line after the minute carries repeatsHeldBack=2, the two sendings
            // suppressed since the last one was logged.
            EXPECT_EQ(s.logs->count({line, "repeatsHeldBack=2"}), 1u) << line;
        }
    }
}

// Closes that the protocol foresees happen all the time (a browser tab closed, a page left): only
// a code it does not foresee is worth a warning.
TEST(Lifecycle, OnlyACloseWithACodeTheProtocolDoesNotForeseeIsUnexpected) {
    TestServer s;
    const struct {
        int code;  // 0: a close frame without a code
        bool unexpected;
    } cases[] = {{1000, false}, {0, false}, {1001, false}, {1003, true}, {4000, true}};
    std::size_t closed = 0;
    std::size_t unexpected = 0;
    for (const auto& c : cases) {
        RawConn conn(s.port);
        ASSERT_TRUE(conn.send(upgradeRequest("127.0.0.1:" + std::to_string(s.port))));
        ASSERT_NE(conn.readUntil("\r\n\r\n", 5s).find(" 101 "), std::string::npos) << c.code;
        ASSERT_TRUE(conn.send(clientCloseFrame(c.code))) << c.code;
        ++closed;
        // The bool adds 1 for each case that must warn, giving the running total expected below.
        unexpected += c.unexpected;
        // The warning comes before the connection is unregistered.
        ASSERT_TRUE(s.logs->waitFor("WebSocket disconnected", closed)) << c.code;
        // Checked after each close, so a warning that came for the wrong code would show on that
        // case.
        EXPECT_EQ(s.logs->count("Unexpected close error"), unexpected) << c.code;
    }
}

TEST(Lifecycle, ShutdownClosesEveryConnectionOnce) {
    TestServer s;
    Recorder<ev::WebSocketClientsChanged> counts(*s.bus);
    std::vector<std::unique_ptr<WsClient>> clients;
    for (int i = 0; i < 3; ++i) clients.push_back(WsClient::connect(s.port));
    // All three clients are registered before shutdown.
    ASSERT_TRUE(counts.waitCount(3));
    s.stop();
    for (auto& c : clients) EXPECT_TRUE(c->waitClosed());
    EXPECT_TRUE(s.logs->waitFor("Closing all WebSocket connections"));
    // The closing line reports all three connections at once.
    EXPECT_EQ(s.logs->count("count=3"), 1u);
    EXPECT_EQ(s.logs->count("WebSocket disconnected"), 3u);
    EXPECT_EQ(s.logs->count("reason=graceful_shutdown"), 6u);  // and once more in the preview check
    EXPECT_EQ(s.logs->count("reason=client_closed"), 0u);
    // The last client-count record is zero once every connection is gone.
    EXPECT_EQ(counts.items().back().Count, 0);
}

TEST(Load, ManyClientsReceiveEveryBroadcast) {
    config::WebServerConfig cfg;
    // Every client comes from this machine's one address, so the per-address cap is raised to
    // allow them all.
    cfg.MaxConnectionsPerAddress = kLoadClients;  // all of them from this machine
    TestServer s(cfg);
    Recorder<ev::WebSocketClientsChanged> counts(*s.bus);
    std::vector<std::unique_ptr<WsClient>> clients;
    for (int i = 0; i < kLoadClients; ++i) {
        clients.push_back(WsClient::connect(s.port));
        ASSERT_NE(clients.back(), nullptr) << i;
    }
    // All clients are registered before the first broadcast, so none of them can miss one.
    ASSERT_TRUE(counts.waitCount(kLoadClients, 10s));
    constexpr int kBroadcasts = 10;
    for (int i = 0; i < kBroadcasts; ++i) {
        // Each payload is a JSON number, 0 to 9, so every message can be checked for its place.
        ev::Publish(*s.bus, ev::WebSocketBroadcastMessage{"tick", std::to_string(i)});
    }
    for (auto& c : clients) {
        for (int i = 0; i < kBroadcasts; ++i) {
            // Every client must receive all ten broadcasts, in the order they were published, with
            // none dropped.
            ASSERT_EQ(c->next(10s), R"({"action":"tick","payload":)" + std::to_string(i) + "}");
        }
    }
}

}  // namespace
}  // namespace trevanik::webserver::testing
