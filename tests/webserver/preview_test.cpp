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
#include "tests/webserver/support.h"
#include "tests/webserver/wait_gone.h"

namespace trevanik::webserver::testing {

using trevanik::testing::waitGone;
namespace {

using ::testing::HasSubstr;

std::string envelope(const std::string& action, const std::string& payload = "{}") {
    return R"({"action":")" + action + R"(","payload":)" + payload + "}";
}

std::string startPreview(const std::string& uri) {
    return envelope("startPreview",
                    R"({"inputKind":"ffmpeg_source","uri":")" + uri + R"(","inputSettings":{}})");
}

Options previewOptions() {
    Options o = fastOptions();
    o.previews.pollInterval = 20ms;
    o.previews.readyTimeout = 2s;
    o.previews.maxRuntime = 30s;  // no automatic stop between a test's steps on a busy machine
    o.previews.stopDelay = 20ms;
    o.previews.killGrace = 500ms;
    return o;
}

fs::path hlsOf(const TestServer& s) {
    return s.dir / "hls";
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
        {R"({"uri":null,"inputSettings":null,"other":[1]})", true, ""},
        {"null", false, ""},  // no request: it would start the companion on an empty address
        {"{}", true, ""},
        {"[]", false, ""},
        {R"("text")", false, ""},
        {R"({"uri":5})", false, ""},
        {R"({"inputKind":true})", false, ""},
        {R"({"inputSettings":[]})", false, ""},
        {R"({"inputSettings":"{}"})", false, ""},
    };
    for (const auto& c : cases) {
        auto p = decodeStartPreviewPayload(c.raw);
        EXPECT_EQ(p.ok(), c.ok) << c.raw;
        if (p.ok()) {
            EXPECT_EQ(p->URI, c.uri) << c.raw;
        }
    }
}

TEST(PreviewProtocol, APreviewIsServedStoppedOnRequestAndReplacedByANewOne) {
    TestServer s({}, previewOptions());
    auto client = WsClient::connect(s.port);
    ASSERT_NE(client, nullptr);

    client->send(startPreview("fake://ready"));
    EXPECT_EQ(client->next(),
              R"({"action":"previewReady","payload":{"hlsUrl":"/hls/preview-1/playlist.m3u8"}})");
    auto playlist = curl({s.base + "/hls/preview-1/playlist.m3u8"});
    EXPECT_EQ(playlist.status, 200);
    EXPECT_THAT(playlist.body, HasSubstr("#EXTINF:"));

    client->send(startPreview("fake://ready"));  // replaces the first one
    EXPECT_EQ(client->next(),
              R"({"action":"previewReady","payload":{"hlsUrl":"/hls/preview-2/playlist.m3u8"}})");
    EXPECT_TRUE(waitGone(hlsOf(s) / "preview-1"));

    client->send(envelope("stopPreview"));
    EXPECT_EQ(client->next(200ms), std::nullopt);  // a stop is answered by nothing
    EXPECT_TRUE(s.logs->waitFor("Preview stopped successfully"));
    EXPECT_TRUE(waitGone(hlsOf(s) / "preview-2"));
    EXPECT_EQ(curl({s.base + "/hls/preview-2/playlist.m3u8"}).status, 404);
    s.stop();  // with the clients still there: their ends reach the bus while it exists
}

TEST(PreviewProtocol, FailuresAndTheAutomaticStopReachOnlyTheAskingBrowser) {
    Options o = previewOptions();
    o.previews.maxRuntime = 300ms;
    TestServer s({}, o);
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
    EXPECT_EQ(asking->next(),
              R"({"action":"previewReady","payload":{"hlsUrl":"/hls/preview-1/playlist.m3u8"}})");
    EXPECT_EQ(
        asking->next(),
        R"({"action":"previewStopped","payload":{"reason":"Preview automatically stopped after 30 seconds"}})");
    EXPECT_EQ(other->next(200ms), std::nullopt);
    s.stop();  // with the clients still there: their ends reach the bus while it exists
}

// The configured limit reaches the previews: a browser beyond it is told so at once, and the
// browser whose preview holds the place may replace it.
TEST(PreviewProtocol, StartsBeyondTheConfiguredLimitAreRefused) {
    config::WebServerConfig cfg;
    cfg.MaxPreviews = 1;
    TestServer s(cfg, previewOptions());
    auto holder = WsClient::connect(s.port);
    auto other = WsClient::connect(s.port);
    ASSERT_NE(holder, nullptr);
    ASSERT_NE(other, nullptr);
    holder->send(startPreview("fake://ready"));
    EXPECT_EQ(holder->next(),
              R"({"action":"previewReady","payload":{"hlsUrl":"/hls/preview-1/playlist.m3u8"}})");
    other->send(startPreview("fake://ready"));
    EXPECT_EQ(
        other->next(),
        R"({"action":"previewError","payload":{"error":"Too many previews running (at most 1). Try again when one has stopped."}})");
    holder->send(startPreview("fake://ready"));
    EXPECT_EQ(holder->next(),
              R"({"action":"previewReady","payload":{"hlsUrl":"/hls/preview-2/playlist.m3u8"}})");
    s.stop();  // with the clients still there: their ends reach the bus while it exists
}

TEST(PreviewProtocol, ClosingTheConnectionStopsItsPreview) {
    TestServer s({}, previewOptions());
    auto client = WsClient::connect(s.port);
    ASSERT_NE(client, nullptr);
    client->send(startPreview("fake://stubborn"));
    ASSERT_TRUE(client->next().has_value());
    ASSERT_TRUE(fs::exists(hlsOf(s) / "preview-1"));
    client->close();
    EXPECT_TRUE(s.logs->waitFor("Stopped active preview for disconnected client"));
    EXPECT_TRUE(waitGone(hlsOf(s) / "preview-1"));
    EXPECT_EQ(s.logs->count("Process did not terminate gracefully, sending SIGKILL"), 1u);
    s.stop();  // with the clients still there: their ends reach the bus while it exists
}

TEST(PreviewProtocol, WithoutAPreviewFolderEveryStartIsRefused) {
    TempDir base;
    std::ofstream(base.path() / "file") << "in the way";
    config::WebServerConfig cfg;
    cfg.HlsPath = (base.path() / "file" / "hls").string();
    TestServer s(cfg, previewOptions());
    EXPECT_EQ(s.logs->count("Failed to create preview manager"), 1u);
    auto client = WsClient::connect(s.port);
    ASSERT_NE(client, nullptr);
    client->send(startPreview("fake://ready"));
    EXPECT_EQ(client->next(),
              R"({"action":"previewError","payload":{"error":"Preview system not available"}})");
    s.stop();  // with the clients still there: their ends reach the bus while it exists
}

// Shutdown ends every preview within one grace period, not one per connection, and removes the
// folder. The grace period is long enough that a busy machine cannot blur one and three of them.
TEST(PreviewProtocol, ShutdownStopsAllPreviewsAtOnceAndRemovesTheFolder) {
    config::WebServerConfig cfg;
    cfg.MaxPreviews = 3;
    Options o = previewOptions();
    o.previews.killGrace = 2s;
    TestServer s(cfg, o);
    std::vector<std::unique_ptr<WsClient>> clients;
    for (int i = 0; i < 3; ++i) {
        clients.push_back(WsClient::connect(s.port));
        ASSERT_NE(clients.back(), nullptr);
        clients.back()->send(startPreview("fake://stubborn"));
    }
    for (auto& c : clients) ASSERT_TRUE(c->next().has_value());
    const auto started = std::chrono::steady_clock::now();
    s.stop();
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, 2s);
    EXPECT_LT(took, 5s);  // three grace periods one after the other would be 6 s
    EXPECT_FALSE(fs::exists(hlsOf(s)));
    EXPECT_EQ(s.logs->count("Process did not terminate gracefully, sending SIGKILL"), 3u);
}

}  // namespace
}  // namespace trevanik::webserver::testing
