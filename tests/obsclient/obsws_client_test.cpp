// The obs-websocket client against the fake server: identification, requests, events, and the
// peer's bad behaviour.
#include "backend/obsclient/internal/obsws/client.h"

#include <atomic>
#include <chrono>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "backend/obsclient/internal/obsws/auth.h"
#include "tests/obsclient/test_support.h"
#include "tests/support/fake_obs/fake_obs.h"

namespace trevanik::obsclient::obsws {
namespace {

using namespace std::chrono_literals;
using fake_obs::FakeObsServer;
using fake_obs::Fault;
using fake_obs::FaultAction;
using nlohmann::json;

class ObswsClientTest : public ::testing::Test {
  protected:
    // Builds options for one test connection; the 1 s request time-out here is the figure that
    // appears in the "timed out after 1s" text checked further down.
    Options options(int port, std::string password = "") {
        Options o;
        o.host = "127.0.0.1";
        o.port = port;
        o.password = std::move(password);
        o.dialTimeout = 2s;
        o.handshakeTimeout = 1s;
        o.requestTimeout = 1s;
        return o;
    }
    // Uses EXPECT rather than ASSERT because gtest's ASSERT macros only work in functions
    // returning void; on failure it returns nullptr, so every caller follows with
    // ASSERT_TRUE(client).
    std::shared_ptr<Client> connect(FakeObsServer& server, std::string password = "") {
        auto c = Client::Connect(options(server.port(), std::move(password)), logs.log);
        EXPECT_TRUE(c.ok()) << (c.ok() ? "" : c.error().text());
        return c.ok() ? c.value() : nullptr;
    }

    // One capture per test: messages from every connection a test opens accumulate here, so checks
    // made after a loop see the logs of all its cases.
    testing::LogCapture logs;
};

// The expected value was worked out outside this code base from the same three inputs, so a match
// shows the formula, not just this implementation, agrees.
TEST(ObswsAuthTest, AuthenticationStringMatchesAnIndependentComputation) {
    // From Python's hashlib and base64 with the same formula.
    EXPECT_EQ(
        authenticationString("supersecretpassword", "lM3MkjlwJWiUj5dS0ybMDgWBctciSHY4B5sXIx3uuxQ=",
                             "+IxH4CnCiqpX1rM9scsNynZzbOe4KhDeYcTNS3PDaeY="),
        "1Ct943GAT+6YQUUX47Ia/ncufilbe6+oD6lY+5kaCu4=");
}

// A server built with default options asks for no password, which is why the Identify message must
// carry no "authentication" key.
TEST_F(ObswsClientTest, IdentifiesWithSubprotocolAndAllEventSubscriptions) {
    FakeObsServer server;
    auto client = connect(server);
    ASSERT_TRUE(client);
    EXPECT_EQ(server.lastSubprotocolOffered(), "obswebsocket.json");
    auto identify = server.lastIdentify();
    ASSERT_TRUE(identify);
    EXPECT_EQ((*identify)["rpcVersion"], 1);
    EXPECT_EQ((*identify)["eventSubscriptions"], 2047);
    EXPECT_FALSE(identify->contains("authentication"));

    auto version = client->Request("GetVersion");
    ASSERT_TRUE(version.ok()) << version.error().text();
    EXPECT_EQ((*version)["obsVersion"], "29.0.2");
}

// The loop covers a wrong password and an empty one, each on a fresh connection to the same
// server; both must report the peer's close code 4009 and its reason text.
TEST_F(ObswsClientTest, AuthenticatesWhenTheServerAsksAndFailsOnWrongPassword) {
    FakeObsServer::Options opts;
    opts.password = "s3cret";
    FakeObsServer server(opts);
    auto good = connect(server, "s3cret");
    ASSERT_TRUE(good);
    EXPECT_TRUE(good->Request("GetStats").ok());

    for (std::string wrong : {"wrong", ""}) {
        auto bad = Client::Connect(options(server.port(), wrong), logs.log);
        ASSERT_FALSE(bad.ok());
        EXPECT_NE(bad.error().text().find("4009"), std::string::npos) << bad.error().text();
        EXPECT_NE(bad.error().text().find("Authentication failed."), std::string::npos);
    }
}

// With no Hello the only way out is the 1 s handshake time-out from options(); the closed port is
// taken from a server destroyed at the end of its scope, so nothing listens there any more.
TEST_F(ObswsClientTest, ConnectFailuresAreErrorsWithinTheirTimeOuts) {
    FakeObsServer silent;
    silent.setSendHello(false);
    auto noHello = Client::Connect(options(silent.port()), logs.log);
    ASSERT_FALSE(noHello.ok());
    EXPECT_NE(noHello.error().text().find("timed out"), std::string::npos)
        << noHello.error().text();

    int closedPort;
    {
        FakeObsServer gone;
        closedPort = gone.port();
    }
    auto refused = Client::Connect(options(closedPort), logs.log);
    ASSERT_FALSE(refused.ok());
    EXPECT_NE(refused.error().text().find("failed to connect to 127.0.0.1:"), std::string::npos)
        << refused.error().text();
}

// The handshake time-out is raised to 60 s so that only the cancellation can end the attempt; the
// canceller waits until the server has accepted the socket, so the cancel lands while the client
// waits for Hello, not before it dials.
TEST_F(ObswsClientTest, CancelledContextAbortsAConnectAttempt) {
    FakeObsServer silent;
    silent.setSendHello(false);
    auto opts = options(silent.port());
    opts.handshakeTimeout = 60s;
    auto ctx = Context::background();
    std::thread canceller([&] {
        silent.waitUntil([&] { return silent.connectionsAccepted() > 0; });
        ctx->cancel();
    });
    auto attempt = Client::Connect(opts, logs.log, ctx);
    canceller.join();
    ASSERT_FALSE(attempt.ok());
    EXPECT_EQ(attempt.error().text(), "connection attempt canceled");
}

// Eight threads make three requests each, 24 in all; the four even-numbered threads ask for the
// delayed scene item list, so their 12 answers arrive after the video settings answers, and any
// response handed to the wrong waiter shows up as a missing key or a wrong width.
TEST_F(ObswsClientTest, ConcurrentRequestsAreMatchedByIdEvenWhenAnsweredOutOfOrder) {
    FakeObsServer server;
    server.addScene("Slow");
    server.addFault(Fault{"GetSceneItemList", nullptr, FaultAction::Delay, 0, "", 100ms, -1});
    auto client = connect(server);
    ASSERT_TRUE(client);

    std::atomic<int> mismatches{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < 8; ++t) {
        threads.emplace_back([&, t] {
            for (int i = 0; i < 3; ++i) {
                if (t % 2 == 0) {  // answered 100 ms late, after the others
                    auto r = client->Request("GetSceneItemList", {{"sceneName", "Slow"}});
                    if (!r.ok() || !r->contains("sceneItems")) ++mismatches;
                } else {
                    auto r = client->Request("GetVideoSettings");
                    if (!r.ok() || (*r)["baseWidth"] != 1920) ++mismatches;
                }
            }
        });
    }
    for (auto& t : threads) t.join();
    EXPECT_EQ(mismatches, 0);
}

// Status 600 is the code the fake server returns for an unknown input; the error keeps it both as
// a number and in its text.
TEST_F(ObswsClientTest, FailedRequestCarriesTheStatusCode) {
    FakeObsServer server;
    auto client = connect(server);
    ASSERT_TRUE(client);
    auto missing = client->Request("GetInputSettings", {{"inputName", "nope"}});
    ASSERT_FALSE(missing.ok());
    EXPECT_EQ(missing.error().status(), 600);
    EXPECT_NE(missing.error().text().find("GetInputSettings failed with code 600"),
              std::string::npos)
        << missing.error().text();
}

// The final 1 in the Fault limits it to one request, which the test relies on: the second GetStats
// must be answered on the same connection after the first timed out.
TEST_F(ObswsClientTest, UnansweredRequestTimesOutAndTheConnectionStaysUsable) {
    FakeObsServer server;
    server.addFault(Fault{"GetStats", nullptr, FaultAction::NoReply, 0, "", 0ms, 1});
    auto client = connect(server);
    ASSERT_TRUE(client);
    auto stats = client->Request("GetStats");
    ASSERT_FALSE(stats.ok());
    EXPECT_EQ(stats.error().text(), "request GetStats timed out after 1s");
    EXPECT_TRUE(client->Request("GetStats").ok());
}

// Two events are emitted before any is read, so this also checks that they are queued in arrival
// order; after the peer drops the socket the queue yields nothing, the client reports closed, and
// new requests fail at once with "connection closed".
TEST_F(ObswsClientTest, EventsArriveInOrderAndTheQueueClosesWhenTheSocketEnds) {
    FakeObsServer server;
    auto client = connect(server);
    ASSERT_TRUE(client);
    server.setVirtualCamActive(true, true);
    server.emitEvent("SceneCreated", {{"sceneName", "X"}});
    auto ctx = Context::background();
    auto first = client->NextEvent(ctx);
    ASSERT_TRUE(first);
    EXPECT_EQ(first->type, "VirtualcamStateChanged");
    EXPECT_EQ(first->data["outputActive"], true);
    auto second = client->NextEvent(ctx);
    ASSERT_TRUE(second);
    EXPECT_EQ(second->type, "SceneCreated");

    server.dropConnections();
    EXPECT_FALSE(client->NextEvent(ctx));
    EXPECT_TRUE(client->closed());
    auto late = client->Request("GetStats");
    ASSERT_FALSE(late.ok());
    EXPECT_NE(late.error().text().find("connection closed"), std::string::npos);
}

// The cancel may run before or during NextEvent; either way it must return empty, and ending a
// wait for events must not close the connection.
TEST_F(ObswsClientTest, NextEventReturnsWhenItsContextEnds) {
    FakeObsServer server;
    auto client = connect(server);
    ASSERT_TRUE(client);
    auto ctx = Context::background();
    std::thread canceller([&] { ctx->cancel(); });
    EXPECT_FALSE(client->NextEvent(ctx));
    canceller.join();
    EXPECT_FALSE(client->closed());
}

// What a misbehaving peer sends, and whether the client must give the connection up.
struct PeerCase {
    const char* name;
    std::string message;
    bool connectionEnds;
};

// Each case gets a fresh server and client, so a case that ends its connection cannot affect the
// next one; the huge message is 17 * 1024 * 1024 = 17,825,792 bytes of 'x'.
TEST_F(ObswsClientTest, BadMessagesFromThePeerAreLoggedAndNeverCrashTheClient) {
    const std::vector<PeerCase> cases = {
        {"malformed JSON", "{\"op\": 7, \"d\": {", true},
        {"not an object", "[1,2,3]", true},
        {"no op code", R"({"d":{}})", true},
        {"unknown op code", R"({"op":42,"d":{}})", false},
        {"response for an unknown id",
         R"({"op":7,"d":{"requestType":"GetStats","requestId":"no-such-id","requestStatus":{"result":true,"code":100}}})",
         false},
        {"response without status", R"({"op":7,"d":{"requestId":"1"}})", false},
        {"event without type", R"({"op":5,"d":{"eventData":{}}})", false},
        {"huge message", std::string(17 * 1024 * 1024, 'x'), true},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        FakeObsServer server;
        auto client = connect(server);
        ASSERT_TRUE(client);
        server.sendRaw(c.message);
        auto ctx = Context::background();
        if (c.connectionEnds) {
            EXPECT_FALSE(client->NextEvent(ctx));
            EXPECT_TRUE(client->closed());
        } else {
            // The next request is answered, so the bad message was read and passed over.
            EXPECT_TRUE(client->Request("GetStats").ok());
            EXPECT_FALSE(client->closed());
        }
    }
    // Checked once after the loop, since the shared capture holds the logs of all eight cases.
    EXPECT_TRUE(logs.contains("Malformed message from OBS; closing the connection"));
    EXPECT_TRUE(logs.contains("Ignoring a message from OBS with an unknown op code"));
    EXPECT_TRUE(logs.contains("Ignoring a response to an unknown request"));
}

// The Fault with an empty request type applies to every request, and the server stops reading
// after the next message, so neither a reply nor a close-frame acknowledgement ever comes.
TEST_F(ObswsClientTest, CloseReturnsAtOnceAndFailsPendingRequests) {
    FakeObsServer server;
    auto client = connect(server);
    ASSERT_TRUE(client);
    // The peer hangs: it reads this request, never answers and never reads the close frame.
    server.addFault(Fault{"", nullptr, FaultAction::NoReply, 0, "", 0ms, -1});
    server.stopReadingAfterNextMessage();
    std::thread requester([&] { (void)client->Request("GetStats"); });
    // Close is only timed once the server has the request, so the requester is certainly waiting
    // on a pending response when Close runs.
    ASSERT_TRUE(server.waitForRequest("GetStats"));

    const auto start = std::chrono::steady_clock::now();
    client->Close();
    const auto closeTook = std::chrono::steady_clock::now() - start;
    requester.join();  // fails at once instead of waiting out its 1 s time-out
    // 500 ms bounds Close itself; 900 ms, under the 1 s request time-out, shows the requester was
    // released by Close rather than by its own time-out.
    EXPECT_LT(closeTook, 500ms);
    EXPECT_LT(std::chrono::steady_clock::now() - start, 900ms);
    EXPECT_TRUE(client->closed());
}

// The 200 ms close time-out is the bound measured below; the lower check of 150 ms leaves room for
// timer slack, and 3 s only guards against a wait with no bound.
TEST_F(ObswsClientTest, ClosingHandshakeWithAHungPeerIsBoundedByTheCloseTimeOut) {
    FakeObsServer server;
    auto opts = options(server.port());
    opts.closeTimeout = 200ms;
    auto opened = Client::Connect(opts, logs.log);
    ASSERT_TRUE(opened.ok());
    auto client = std::move(opened.value());
    server.addFault(Fault{"", nullptr, FaultAction::NoReply, 0, "", 0ms, -1});
    server.stopReadingAfterNextMessage();
    // The request is run to its 1 s time-out before timing starts, so the measured interval holds
    // only the closing handshake.
    std::thread([&] { (void)client->Request("GetStats"); }).join();  // times out after 1 s

    const auto start = std::chrono::steady_clock::now();
    client.reset();  // sends the close frame, waits for the bound, then drops the socket
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, 150ms);
    EXPECT_LT(took, 3s);
}

}  // namespace
}  // namespace trevanik::obsclient::obsws
