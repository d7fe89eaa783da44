// Pure rules of the web server: the envelope, Basic credentials, log redaction, request paths,
// content types, client addresses, the origin rule and connection identifiers.
#include <set>

#include <gtest/gtest.h>

#include "backend/webserver/auth.h"
#include "backend/webserver/http_types.h"
#include "backend/webserver/internal/websocket/envelope.h"
#include "backend/webserver/internal/websocket/hub.h"
#include "backend/webserver/redact.h"
#include "backend/webserver/static_files.h"

namespace trevanik::webserver {
namespace {

using websocket::decodeEnvelope;

TEST(Envelope, DecodesActionAndKeepsPayloadBytesUntouched) {
    struct Case {
        std::string text;
        bool ok;
        std::string action;
        std::string payload;
    };
    const Case cases[] = {
        {R"({"action":"getStatus","payload":{}})", true, "getStatus", "{}"},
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

TEST(OriginRule, AcceptsNoOriginOrTheSameHostOnly) {
    struct Case {
        std::optional<std::string> origin;
        std::string host;
        bool want;
    };
    const Case cases[] = {
        {std::nullopt, "127.0.0.1:8080", true},
        {"http://127.0.0.1:8080", "127.0.0.1:8080", true},
        {"https://Console.Example:8443", "console.example:8443", true},
        {"http://evil.example", "127.0.0.1:8080", false},
        {"http://127.0.0.1:9999", "127.0.0.1:8080", false},
        {"null", "127.0.0.1:8080", false},
        {"", "127.0.0.1:8080", false},
    };
    for (const auto& c : cases) {
        Request req;
        req.headers = {{"Host", c.host}};
        if (c.origin) req.headers.emplace_back("Origin", *c.origin);
        EXPECT_EQ(websocket::checkSameOrigin(req), c.want) << c.origin.value_or("<none>");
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

}  // namespace
}  // namespace trevanik::webserver
