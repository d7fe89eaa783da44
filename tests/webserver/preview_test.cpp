// Source previews through the web server: "startPreview" and "stopPreview" over a real WebSocket,
// the playlist served on "/hls/", a closed connection and the shutdown, with the stand-in
// segmenter.
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/webserver/preview_requests.h"
#include "base/json_depth.h"
#include "tests/support/wait/poll_until.h"
#include "tests/webserver/manual_timers.h"
#include "tests/webserver/support.h"

namespace trevanik::webserver::testing {

using trevanik::testing::ManualTimers;
using trevanik::testing::pollUntil;
using trevanik::testing::segmentWritten;
namespace {

using ::testing::HasSubstr;

std::string envelope(const std::string& action, const std::string& payload = "{}") {
    return R"({"action":")" + action + R"(","payload":)" + payload + "}";
}

std::string startPreview(const std::string& uri) {
    return envelope("startPreview",
                    R"({"inputKind":"ffmpeg_source","uri":")" + uri + R"(","inputSettings":{}})");
}

fs::path hlsOf(const TestServer& s) {
    return s.dir / "hls";
}

// The program's own periods, on a time that only the test moves.
Options manualOptions(const std::shared_ptr<ManualTimers>& timers) {
    Options o = fastOptions();
    o.previews.timers = timers;
    return o;
}

// Once preview n's child has written a segment, moves the time on to the preview's next look at
// its playlist, which finds it ready and has "previewReady" sent.
bool readyAfterLook(const TestServer& s, ManualTimers& timers, int n) {
    const std::string url = "/hls/preview-" + std::to_string(n) + "/";
    return segmentWritten(hlsOf(s) / ("preview-" + std::to_string(n))) &&
           timers.stepUntil(
               [&] {
                   return s.logs->count({"Preview ready, sending to client", url}) > 0;
               },
               sourcepreview::Options{}.pollInterval);
}

// Settings objects nested `depth` levels deep.
std::string nestedSettings(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += R"({"k":)";
    return text + "1" + std::string(depth, '}');
}

TEST(PreviewProtocol, DecodesThePayloadLikeEveryOtherMessage) {
    struct Case {
        std::string raw;
        bool ok;
        std::string uri;
    };
    const Case cases[] = {
        {R"({"inputKind":"ffmpeg_source","uri":"/a.mp4","inputSettings":{"x":1}})", true, "/a.mp4"},
        {R"({"URI":"/first.mp4","uri":"/last.mp4"})", true, "/last.mp4"},
        {R"({"uri":"/first.mp4","inputKind":"","uri":"/last.mp4"})", true, "/last.mp4"},
        {R"({"uri":null,"inputSettings":null,"other":[1]})", true, ""},
        {"null", false, ""},  // no request: it would start the companion on an empty address
        {"{}", true, ""},
        {"[]", false, ""},
        {R"("text")", false, ""},
        {R"({"uri":5})", false, ""},
        {R"({"inputKind":true})", false, ""},
        {R"({"inputSettings":[]})", false, ""},
        {R"({"inputSettings":"{}"})", false, ""},
        // The payload's own object and the settings' make exactly the bound.
        {R"({"uri":"/a.mp4","inputSettings":)" + nestedSettings(kMaxJsonDepth - 1) + "}", true,
         "/a.mp4"},
        {R"({"uri":"/a.mp4","inputSettings":)" + nestedSettings(kMaxJsonDepth) + "}", false, ""},
        {R"({"uri":"/a.mp4","inputSettings":{"a":)" + std::string(kMaxJsonDepth, '[') +
             std::string(kMaxJsonDepth, ']') + "}}",
         false, ""},
    };
    for (const auto& c : cases) {
        auto p = decodeStartPreviewPayload(c.raw);
        EXPECT_EQ(p.ok(), c.ok) << c.raw;
        if (p.ok()) {
            EXPECT_EQ(p->URI, c.uri) << c.raw;
        }
    }
}

// What a connection receives next after a request answered at once: anything sent to it before
// comes first, since its messages keep their order.
const char* kMarkerReply =
    R"({"action":"previewError","payload":{"error":"Invalid preview request format"}})";
void sendMarker(WsClient& client) {
    client.send(envelope("startPreview", "[]"));
}

// On a time that only the test moves, so that no automatic stop or time-out comes between the
// steps.
TEST(PreviewProtocol, APreviewIsServedStoppedOnRequestAndReplacedByANewOne) {
    auto timers = std::make_shared<ManualTimers>();
    TestServer s({}, manualOptions(timers));
    auto client = WsClient::connect(s.port);
    ASSERT_NE(client, nullptr);

    client->send(startPreview("fake://ready"));
    ASSERT_TRUE(readyAfterLook(s, *timers, 1));
    EXPECT_EQ(client->next(),
              R"({"action":"previewReady","payload":{"hlsUrl":"/hls/preview-1/playlist.m3u8"}})");
    auto playlist = curl({s.base + "/hls/preview-1/playlist.m3u8"});
    EXPECT_EQ(playlist.status, 200);
    EXPECT_THAT(playlist.body, HasSubstr("#EXTINF:"));

    client->send(startPreview("fake://ready"));  // replaces the first one
    ASSERT_TRUE(readyAfterLook(s, *timers, 2));
    EXPECT_EQ(client->next(),
              R"({"action":"previewReady","payload":{"hlsUrl":"/hls/preview-2/playlist.m3u8"}})");
    // The replaced child ends when asked; on a busy machine that may take seconds.
    EXPECT_TRUE(pollUntil([&] { return !fs::exists(hlsOf(s) / "preview-1"); }, 30s));

    client->send(envelope("stopPreview"));
    sendMarker(*client);
    EXPECT_EQ(client->next(), kMarkerReply);  // a stop is answered by nothing
    EXPECT_TRUE(s.logs->waitFor("Preview stopped successfully"));
    EXPECT_TRUE(pollUntil([&] { return !fs::exists(hlsOf(s) / "preview-2"); }, 30s));
    EXPECT_EQ(curl({s.base + "/hls/preview-2/playlist.m3u8"}).status, 404);
    s.stop();  // with the clients still there: their ends reach the bus while it exists
}

// The automatic stop on the program's own 30 s, stepped by the test.
TEST(PreviewProtocol, FailuresAndTheAutomaticStopReachOnlyTheAskingBrowser) {
    auto timers = std::make_shared<ManualTimers>();
    TestServer s({}, manualOptions(timers));
    auto asking = WsClient::connect(s.port);
    auto other = WsClient::connect(s.port);
    ASSERT_NE(asking, nullptr);
    ASSERT_NE(other, nullptr);

    for (const std::string& payload :
         {std::string("[]"), std::string(R"({"uri":5})"), std::string("null")}) {
        asking->send(envelope("startPreview", payload));
        EXPECT_EQ(
            asking->next(),
            R"({"action":"previewError","payload":{"error":"Invalid preview request format"}})")
            << payload;
    }
    EXPECT_FALSE(fs::exists(hlsOf(s) / "preview-1"));
    asking->send(startPreview("fake://ready"));
    ASSERT_TRUE(readyAfterLook(s, *timers, 1));
    EXPECT_EQ(asking->next(),
              R"({"action":"previewReady","payload":{"hlsUrl":"/hls/preview-1/playlist.m3u8"}})");
    EXPECT_EQ(timers->fireNext(), 30s);
    EXPECT_EQ(
        asking->next(),
        R"({"action":"previewStopped","payload":{"reason":"Preview automatically stopped after 30 seconds"}})");
    sendMarker(*other);
    EXPECT_EQ(other->next(), kMarkerReply);  // nothing of the other's preview came first
    s.stop();  // with the clients still there: their ends reach the bus while it exists
}

// The configured limit reaches the previews: a browser beyond it is told so at once, and the
// browser whose preview holds the place may replace it.
TEST(PreviewProtocol, StartsBeyondTheConfiguredLimitAreRefused) {
    config::WebServerConfig cfg;
    cfg.MaxPreviews = 1;
    auto timers = std::make_shared<ManualTimers>();
    TestServer s(cfg, manualOptions(timers));
    auto holder = WsClient::connect(s.port);
    auto other = WsClient::connect(s.port);
    ASSERT_NE(holder, nullptr);
    ASSERT_NE(other, nullptr);
    holder->send(startPreview("fake://ready"));
    ASSERT_TRUE(readyAfterLook(s, *timers, 1));
    EXPECT_EQ(holder->next(),
              R"({"action":"previewReady","payload":{"hlsUrl":"/hls/preview-1/playlist.m3u8"}})");
    other->send(startPreview("fake://ready"));
    EXPECT_EQ(
        other->next(),
        R"({"action":"previewError","payload":{"error":"Too many previews running (at most 1). Try again when one has stopped."}})");
    holder->send(startPreview("fake://ready"));
    ASSERT_TRUE(readyAfterLook(s, *timers, 2));
    EXPECT_EQ(holder->next(),
              R"({"action":"previewReady","payload":{"hlsUrl":"/hls/preview-2/playlist.m3u8"}})");
    s.stop();  // with the clients still there: their ends reach the bus while it exists
}

// The child ignores the terminate request: it is killed once its 5 s of grace, stepped by the
// test, have run out.
TEST(PreviewProtocol, ClosingTheConnectionStopsItsPreview) {
    auto timers = std::make_shared<ManualTimers>();
    TestServer s({}, manualOptions(timers));
    auto client = WsClient::connect(s.port);
    ASSERT_NE(client, nullptr);
    client->send(startPreview("fake://stubborn"));
    ASSERT_TRUE(readyAfterLook(s, *timers, 1));
    ASSERT_TRUE(client->next().has_value());
    ASSERT_TRUE(fs::exists(hlsOf(s) / "preview-1"));
    client->close();
    EXPECT_TRUE(s.logs->waitFor("Stopped active preview for disconnected client"));
    ASSERT_TRUE(timers->waitForWaiters(1, 5s));
    EXPECT_TRUE(fs::exists(hlsOf(s) / "preview-1"));  // the folder goes after the child
    EXPECT_EQ(timers->fireNext(), 5s);
    EXPECT_TRUE(pollUntil([&] { return !fs::exists(hlsOf(s) / "preview-1"); }));
    EXPECT_EQ(s.logs->count("Process did not terminate gracefully, sending SIGKILL"), 1u);
    s.stop();  // with the clients still there: their ends reach the bus while it exists
}

TEST(PreviewProtocol, WithoutAPreviewFolderEveryStartIsRefused) {
    TempDir base;
    std::ofstream(base.path() / "file") << "in the way";
    config::WebServerConfig cfg;
    cfg.HlsPath = (base.path() / "file" / "hls").string();
    TestServer s(cfg, fastOptions());
    EXPECT_EQ(s.logs->count("Failed to create preview manager"), 1u);
    auto client = WsClient::connect(s.port);
    ASSERT_NE(client, nullptr);
    client->send(startPreview("fake://ready"));
    EXPECT_EQ(client->next(),
              R"({"action":"previewError","payload":{"error":"Preview system not available"}})");
    s.stop();  // with the clients still there: their ends reach the bus while it exists
}

// Shutdown ends every preview within one grace period, not one per connection, and removes the
// folder: the three children, which ignore the terminate request, wait out their 5 s at the same
// time, and one step of the test's time ends them all.
TEST(PreviewProtocol, ShutdownStopsAllPreviewsAtOnceAndRemovesTheFolder) {
    config::WebServerConfig cfg;
    cfg.MaxPreviews = 3;
    auto timers = std::make_shared<ManualTimers>();
    TestServer s(cfg, manualOptions(timers));
    std::vector<std::unique_ptr<WsClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(WsClient::connect(s.port));
        ASSERT_NE(clients.back(), nullptr);
        clients.back()->send(startPreview("fake://stubborn"));
        // One at a time: no other preview's looks run the time on meanwhile.
        ASSERT_TRUE(readyAfterLook(s, *timers, i + 1));
        ASSERT_TRUE(clients.back()->next().has_value());
    }
    std::thread stopping([&] { s.stop(); });
    const bool together = timers->waitForWaiters(3, 5s);
    if (!together) timers->runFree();  // lets the shutdown end all the same
    EXPECT_TRUE(together);
    EXPECT_TRUE(fs::exists(hlsOf(s)));  // the folder goes after the children
    EXPECT_EQ(timers->fireNext(), 5s);
    stopping.join();
    EXPECT_FALSE(fs::exists(hlsOf(s)));
    EXPECT_EQ(s.logs->count("Process did not terminate gracefully, sending SIGKILL"), 3u);
}

}  // namespace
}  // namespace trevanik::webserver::testing
