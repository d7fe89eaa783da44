// The HTTP side over loopback with curl as the client: routes, authentication, static files and
// their edges, the time and size limits, HTTPS, start-up and shutdown.
#include <sys/wait.h>

#include <algorithm>
#include <fstream>
#include <functional>
#include <future>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/webserver/local_ips.h"
#include "tests/support/threads/thread_count.h"
#include "tests/support/wait/poll_until.h"
#include "tests/webserver/support.h"

namespace trevanik::webserver::testing {
namespace {

namespace ev = trevanik::eventbus;
using ::testing::HasSubstr;
using ::testing::Not;

void writeFile(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
}

TEST(StaticUI, ServesTheTreeWithContentTypesAndNoListings) {
    TestServer s;
    auto index = curl({s.base + "/"});
    EXPECT_EQ(index.status, 200);
    EXPECT_EQ(index.body, "<h1>console</h1>");
    EXPECT_EQ(index.header("Content-Type"), "text/html; charset=utf-8");
    auto module = curl({s.base + "/main.mjs"});
    EXPECT_EQ(module.status, 200);
    EXPECT_EQ(module.header("Content-Type"), "text/javascript; charset=utf-8");
    for (std::string path : {"/missing.js", "/components/", "/components/empty", "/ws/x"}) {
        auto r = curl({s.base + path});
        EXPECT_EQ(r.status, 404) << path;
        EXPECT_EQ(r.body, "404 page not found\n") << path;
    }
    EXPECT_EQ(curl({"-X", "POST", s.base + "/main.mjs"}).status, 405);
    auto head = curl({"-I", s.base + "/main.mjs"});
    EXPECT_EQ(head.status, 200);
    EXPECT_EQ(head.header("Content-Length"), "20");
    EXPECT_EQ(head.body, "");
}

TEST(StaticUI, EmbeddedTreeHoldsTheConsoleAndBothLibraries) {
    auto ui = FileTree::embedded().sub("frontend/public");
    ASSERT_TRUE(ui.ok());
    for (const char* name : {"index.html", "main.mjs", "main.css",
                             "vendor/fullcalendar-6.1.19/dist/index.global.min.js",
                             "vendor/hls.js-1.5.15/hls.min.js"}) {
        const TreeFile* f = ui->file(name);
        ASSERT_NE(f, nullptr) << name;
        EXPECT_FALSE(f->data.empty()) << name;
    }
    EXPECT_FALSE(FileTree::embedded().sub("frontend/nothing").ok());
    TestServer s({}, fastOptions(), *ui);
    auto lib = curl({s.base + "/vendor/hls.js-1.5.15/hls.min.js"});
    EXPECT_EQ(lib.status, 200);
    EXPECT_EQ(lib.body.size(), ui->file("vendor/hls.js-1.5.15/hls.min.js")->data.size());
}

TEST(StaticUI, HonoursConditionalAndRangeRequests) {
    TestServer s;
    auto first = curl({s.base + "/main.mjs"});
    const std::string etag = first.header("ETag");
    ASSERT_FALSE(etag.empty());
    EXPECT_EQ(first.header("Accept-Ranges"), "bytes");
    struct Case {
        std::vector<std::string> headers;
        int status;
        std::string body;
        std::string contentRange;
    };
    const Case cases[] = {
        {{"If-None-Match: " + etag}, 304, "", ""},
        {{"If-None-Match: \"other\""}, 200, "export const x = 1;\n", ""},
        {{"If-Match: \"other\""}, 412, "", ""},
        {{"Range: bytes=0-5"}, 206, "export", "bytes 0-5/20"},
        {{"Range: bytes=-2"}, 206, ";\n", "bytes 18-19/20"},
        {{"Range: bytes=7-"}, 206, "const x = 1;\n", "bytes 7-19/20"},
        {{"Range: bytes=50-60"}, 416, "invalid range: failed to overlap\n", "bytes */20"},
        {{"Range: bytes=0-1,3-4"}, 200, "export const x = 1;\n", ""},
        {{"Range: bytes=0-5", "If-Range: \"stale\""}, 200, "export const x = 1;\n", ""},
        {{"Range: bytes=0-5", "If-Range: " + etag}, 206, "export", "bytes 0-5/20"},
    };
    for (const auto& c : cases) {
        std::vector<std::string> args;
        for (const auto& h : c.headers) args.insert(args.end(), {"-H", h});
        args.push_back(s.base + "/main.mjs");
        auto r = curl(args);
        EXPECT_EQ(r.status, c.status) << c.headers[0];
        EXPECT_EQ(r.body, c.body) << c.headers[0];
        EXPECT_EQ(r.header("Content-Range"), c.contentRange) << c.headers[0];
    }
}

TEST(HlsFolder, ServesPreviewFilesAndNothingOutsideTheFolder) {
    TempDir base;
    const fs::path hls = base.path() / "hls";
    config::WebServerConfig cfg;
    cfg.HlsPath = hls.string();
    TestServer s(cfg);  // empties the preview folder: fill it afterwards
    writeFile(hls / "preview-1" / "playlist.m3u8", "#EXTM3U\n#EXTINF:2.0,\npart0_segment000.ts\n");
    writeFile(base.path() / "secret.txt", "top secret");
    writeFile(base.path() / "outside" / "secret.txt", "top secret");
    fs::create_symlink(base.path() / "secret.txt", hls / "link.txt");
    fs::create_symlink(base.path() / "outside", hls / "linkdir");

    auto playlist = curl({s.base + "/hls/preview-1/playlist.m3u8"});
    EXPECT_EQ(playlist.status, 200);
    EXPECT_THAT(playlist.body, HasSubstr("#EXTINF:"));
    EXPECT_EQ(playlist.header("Content-Type"), "application/vnd.apple.mpegurl");
    const std::string lastModified = playlist.header("Last-Modified");
    ASSERT_FALSE(lastModified.empty());
    EXPECT_EQ(
        curl({"-H", "If-Modified-Since: " + lastModified, s.base + "/hls/preview-1/playlist.m3u8"})
            .status,
        304);

    for (std::string path :
         {"/hls/../secret.txt", "/hls/%2e%2e/secret.txt", "/hls/..%2fsecret.txt",
          "/hls/%2E%2E%2Fsecret.txt", "/hls//..//secret.txt", "/hls/preview-1/../../secret.txt",
          "/hls/link.txt", "/hls/linkdir/secret.txt", "/hls/", "/hls/preview-1/", "/hls/preview-1",
          "/hls/%2e%2e/outside/secret.txt"}) {
        auto r = curl({s.base + path});
        EXPECT_NE(r.status, 200) << path;
        EXPECT_THAT(r.body, ::testing::Not(HasSubstr("top secret"))) << path;
    }
}

TEST(HlsFolder, LargeFilesAreSentFromDiskInPiecesAndRangesBySeeking) {
    TempDir base;
    const fs::path hls = base.path() / "hls";
    config::WebServerConfig cfg;
    cfg.HlsPath = hls.string();
    TestServer s(cfg);  // empties the preview folder: fill it afterwards
    const std::uintmax_t size = 64 * 1024 * 1024;
    writeFile(hls / "big.ts", "start");
    fs::resize_file(hls / "big.ts", size);
    {
        std::fstream f(hls / "big.ts", std::ios::in | std::ios::out | std::ios::binary);
        f.seekp(50'000'000);
        f << "marker-50M";
    }
    const long peakBefore = statusField("VmHWM:");
    std::vector<std::future<HttpResult>> downloads;
    for (int i = 0; i < 4; ++i) {
        downloads.push_back(std::async(std::launch::async, [&] {
            return curl(
                {"-o", "/dev/null", "-w", "%{http_code} %{size_download}", s.base + "/hls/big.ts"});
        }));
    }
    for (auto& d : downloads) EXPECT_EQ(d.get().body, "200 " + std::to_string(size));
    // Four whole copies in memory would be 256 MB.
    EXPECT_LT(statusField("VmHWM:") - peakBefore, 32 * 1024);

    auto range = curl({"-r", "50000000-50000009", s.base + "/hls/big.ts"});
    EXPECT_EQ(range.status, 206);
    EXPECT_EQ(range.body, "marker-50M");
    EXPECT_EQ(range.header("Content-Range"), "bytes 50000000-50000009/67108864");
    auto head = curl({"-I", s.base + "/hls/big.ts"});
    EXPECT_EQ(head.header("Content-Length"), std::to_string(size));
    EXPECT_EQ(head.body, "");
}

TEST(BasicAuth, GuardsEveryRouteBeforeItRuns) {
    TempDir base;
    config::WebServerConfig cfg;
    cfg.User = "admin";
    cfg.Password = "s3cret";
    cfg.HlsPath = (base.path() / "hls").string();
    TestServer s(cfg);
    writeFile(base.path() / "hls" / "preview-1" / "playlist.m3u8", "#EXTM3U\n");
    Recorder<ev::WebSocketClientConnected> connected(*s.bus);

    const std::vector<std::string> routes = {"/", "/main.mjs", "/ws", "/whep/",
                                             "/hls/preview-1/playlist.m3u8"};
    const std::vector<std::vector<std::string>> refused = {{},
                                                           {"-u", "admin:wrong"},
                                                           {"-u", "root:s3cret"},
                                                           {"-u", "admin:"},
                                                           {"-H", "Authorization: Bearer x"}};
    for (const auto& route : routes) {
        for (const auto& creds : refused) {
            auto args = creds;
            args.insert(args.end(),
                        {"-H", "Connection: Upgrade", "-H", "Upgrade: websocket", "-H",
                         "Sec-WebSocket-Version: 13", "-H",
                         "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==", s.base + route});
            auto r = curl(args);
            EXPECT_EQ(r.status, 401) << route;
            EXPECT_EQ(r.body, "401 Unauthorized\n") << route;
            EXPECT_EQ(r.header("WWW-Authenticate"), "Basic realm=\"Restricted Area\"") << route;
            EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "") << route;
        }
    }
    EXPECT_EQ(connected.items().size(), 0u);
    EXPECT_EQ(s.logs->count("WebSocket connected"), 0u);

    EXPECT_EQ(curl({"-u", "admin:s3cret", s.base + "/"}).status, 200);
    EXPECT_EQ(curl({"-u", "admin:s3cret", s.base + "/hls/preview-1/playlist.m3u8"}).status, 200);
    auto whep = curl({"-u", "admin:s3cret", "-X", "POST", s.base + "/whep/"});
    EXPECT_EQ(whep.status, 503);
    EXPECT_EQ(whep.header("Access-Control-Allow-Origin"), "*");
    auto client = WsClient::connect(s.port, {{"Authorization", "Basic YWRtaW46czNjcmV0"}});
    ASSERT_NE(client, nullptr);
    EXPECT_TRUE(connected.waitCount(1));
}

TEST(BasicAuth, IsOffWhenUserOrPasswordIsEmpty) {
    for (auto [user, password] : {std::pair{"admin", ""}, std::pair{"", "s3cret"}}) {
        config::WebServerConfig cfg;
        cfg.User = user;
        cfg.Password = password;
        TestServer s(cfg);
        EXPECT_EQ(curl({s.base + "/"}).status, 200) << user << "/" << password;
    }
}

TEST(Whep, AnswersWithoutAMediaSourceWithItsCorsHeaders) {
    TestServer s;
    struct Case {
        std::string method;
        int status;
        std::string body;
    };
    for (const Case& c :
         {Case{"POST", 503, "Media source is not ready yet, please try again shortly\n"},
          Case{"DELETE", 404, "Session not found\n"}, Case{"OPTIONS", 204, ""},
          Case{"PUT", 405, "Method not allowed\n"}}) {
        auto r = curl({"-X", c.method, s.base + "/whep/abc"});
        EXPECT_EQ(r.status, c.status) << c.method;
        EXPECT_EQ(r.body, c.body) << c.method;
        EXPECT_EQ(r.header("Access-Control-Allow-Origin"), "*");
        EXPECT_EQ(r.header("Access-Control-Allow-Methods"), "POST, DELETE, OPTIONS");
        EXPECT_EQ(r.header("Access-Control-Allow-Headers"), "Content-Type, Authorization");
        EXPECT_EQ(r.header("Access-Control-Expose-Headers"), "Location");
    }
}

TEST(Limits, UnfinishedHeadersAreClosedAfterTheReadTimeout) {
    Options o = fastOptions();
    o.requestReadTimeout = std::chrono::milliseconds(300);
    TestServer s({}, o);
    RawConn slow(s.port);
    ASSERT_TRUE(slow.send("GET / HTTP/1.1\r\nHost: x\r\nX-Slow: "));
    bool closed = false;
    slow.readUntilClosed(5s, &closed);
    EXPECT_TRUE(closed);
    // The server still serves others afterwards.
    EXPECT_EQ(curl({s.base + "/"}).status, 200);
}

// A body over the limit is never read; the route still answers, so WHEP keeps its own answer and
// CORS headers (with no media source it refuses before it would read the offer).
TEST(Limits, OversizedBodyIsRefused) {
    Options o = fastOptions();
    o.maxBodyBytes = 1024;
    TestServer s({}, o);
    const std::string big(4096, 'v');
    auto plain = curl({"-X", "POST", "--data-binary", big, s.base + "/index.html"});
    EXPECT_EQ(plain.status, 413);
    EXPECT_EQ(plain.body, "413 Request Entity Too Large\n");
    auto whep = curl({"-X", "POST", "-H", "Content-Type: application/sdp", "--data-binary", big,
                      s.base + "/whep/"});
    EXPECT_EQ(whep.status, 503);
    EXPECT_THAT(whep.headers, ::testing::HasSubstr("Access-Control-Allow-Origin: *"));
    auto small = curl({"-X", "POST", "--data-binary", std::string(512, 'v'), s.base + "/whep/"});
    EXPECT_EQ(small.status, 503);
    // The server goes on serving after the unread body was drained.
    EXPECT_EQ(curl({s.base + "/"}).status, 200);
}

// The header block is bounded as a whole, whatever its fields; a console's requests need a few
// KiB.
TEST(Limits, HeadersOverTheirBoundAreAnswered431AndOnlyADebugLine) {
    TestServer s;
    auto fieldsOf = [](int count, std::size_t each) {
        std::string fields;
        for (int i = 0; i < count; ++i) {
            fields += "X-Part-" + std::to_string(i) + ": " + std::string(each, 'p') + "\r\n";
        }
        return fields;
    };
    struct Case {
        const char* name;
        std::string fields;
        const char* answer;
    };
    const Case cases[] = {
        {"60 KiB in fields of 6 KiB", fieldsOf(10, 6 * 1024), "HTTP/1.1 200 OK"},
        {"70 KiB in fields of 7 KiB", fieldsOf(10, 7 * 1024),
         "HTTP/1.1 431 Request Header Fields Too Large"},
        {"a value of 2 MiB", "X-Big: " + std::string(2 * 1024 * 1024, 'a') + "\r\n",
         "HTTP/1.1 431 Request Header Fields Too Large"},
    };
    std::size_t refused = 0;
    for (const Case& c : cases) {
        RawConn conn(s.port);
        // Sent the way a client does: the whole request, with no pause for an answer.
        ASSERT_TRUE(conn.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n" + c.fields + "\r\n"));
        EXPECT_THAT(conn.readUntil("\r\n\r\n", 5s), ::testing::StartsWith(c.answer)) << c.name;
        if (std::string_view(c.answer).find("431") != std::string_view::npos) ++refused;
    }
    EXPECT_EQ(curl({s.base + "/"}).status, 200);
    EXPECT_TRUE(s.logs->waitFor("[DEBUG] Request header too large", refused));
    for (const auto& line : s.logs->lines()) {
        EXPECT_EQ(line.find("[ERROR]"), std::string::npos) << line;
        EXPECT_EQ(line.find("[WARN]"), std::string::npos) << line;
    }
}

// A refused client that goes on sending for a while, never pausing long, still reads its answer:
// the server drains until the client falls silent rather than for a fixed time, after which
// closing with unread bytes would reset the connection and lose the answer.
TEST(Limits, ARefusedClientThatKeepsSendingStillReadsItsAnswer) {
    Options o = fastOptions();
    // The client sends for six seconds, a piece every 100 ms: longer than the five seconds of
    // silence allowed, so a drain for that long in all ends it early, while a busy machine may
    // hold the client or the server up for seconds without ending it.
    o.lingerIdle = 5s;
    o.lingerMost = 60s;
    TestServer s({}, o);
    RawConn big(s.port);
    ASSERT_TRUE(
        big.send("GET / HTTP/1.1\r\nHost: x\r\nX-Big: " + std::string(2 * 1024 * 1024, 'a')));
    for (int i = 0; i < 60; ++i) {
        std::this_thread::sleep_for(100ms);
        ASSERT_TRUE(big.send(std::string(16 * 1024, 'a'))) << i;
    }
    ASSERT_TRUE(big.send("\r\n\r\n"));
    EXPECT_THAT(big.readUntil("\r\n\r\n", 5s),
                ::testing::StartsWith("HTTP/1.1 431 Request Header Fields Too Large"));
}

// A request whose header has been read and whose body has not come yet: in progress. Empty when
// the server did not ask for the body.
std::unique_ptr<RawConn> requestInProgress(unsigned short port) {
    auto c = std::make_unique<RawConn>(port);
    if (!c->send("POST /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 4\r\n"
                 "Expect: 100-continue\r\n\r\n") ||
        c->readUntil("\r\n\r\n", 5s).find("HTTP/1.1 100 Continue") != 0) {
        return nullptr;
    }
    return c;
}

// Ends the request above: the route answers it.
std::string finishRequest(RawConn& c) {
    if (!c.send("body")) return "";
    const std::string answer = c.readUntil("\r\n\r\n", 5s);
    return answer.substr(0, answer.find("\r\n"));
}

const std::string kGetStatus = R"({"action":"getStatus","payload":{}})";
const std::string kCurrentStatus =
    R"({"action":"currentStatus","payload":{"obsConnected":true,"obsVersion":"30.1.2","virtualCamActive":false}})";

// A console as the browser's is once connected: it has asked for the status and got it.
std::unique_ptr<WsClient> workingConsole(unsigned short port) {
    auto console = WsClient::connect(port);
    if (!console) return nullptr;
    console->send(kGetStatus);
    return console->next() == kCurrentStatus ? std::move(console) : nullptr;
}

// The status line of a GET of "/" on a new connection from the address of the others (which
// then holds the most); empty when it was closed unanswered.
std::string newcomerGets(unsigned short port) {
    RawConn c(port, "127.0.0.1");
    if (!c.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n")) return "";
    const std::string answer = c.readUntil("\r\n\r\n", 5s);
    return answer.substr(0, answer.find("\r\n"));
}

// True once the server has closed the connection: sending then fails (the first send after the
// close only draws the reset).
::testing::AssertionResult closedByTheServer(RawConn& c) {
    return trevanik::testing::pollUntil([&] { return !c.send("x"); }, trevanik::testing::kPollLimit,
                                        "the close");
}

TEST(Limits, ConnectionsBeyondTheCapAreClosedAtOnceWithOneWarningAMinuteWhenNoneIsIdle) {
    config::WebServerConfig cfg;
    cfg.MaxConnections = 5;
    Options o = fastOptions();
    // Far beyond the five seconds a refused client waits for its close, and the held connections
    // stay held however slowly the test goes.
    o.requestReadTimeout = 120s;
    o.firstRequestTimeout = 120s;
    TestServer s(cfg, o);
    std::vector<std::unique_ptr<RawConn>> held;
    for (int i = 0; i < 5; ++i) {
        held.push_back(requestInProgress(s.port));
        ASSERT_NE(held.back(), nullptr) << i;
    }
    for (int i = 0; i < 3; ++i) {
        RawConn refused(s.port);
        bool closed = false;
        EXPECT_EQ(refused.readUntilClosed(5s, &closed), "");
        EXPECT_TRUE(closed) << "not closed at once";
    }
    EXPECT_EQ(s.logs->count("Too many connections; closing new ones at once"), 1u);
    EXPECT_EQ(s.logs->count("limit=5 refused=1"), 1u);
    // The requests in progress were not disturbed.
    for (auto& c : held) EXPECT_EQ(finishRequest(*c), "HTTP/1.1 405 Method Not Allowed");
    held.clear();
    // Until the server has seen them go.
    EXPECT_TRUE(trevanik::testing::pollUntil([&] { return curl({s.base + "/"}).status == 200; },
                                             trevanik::testing::kPollLimit, "an answer"));
}

struct IdleKind {
    const char* name;
    // One connection of the kind; none when it could not be made.
    std::function<std::unique_ptr<RawConn>(unsigned short port)> open;
};

// At the cap a new client from the address that holds every connection still gets in: one of
// them with nothing in progress makes way for it, while a console and a request in progress keep
// their places.
TEST(Limits, AtTheCapAnIdleConnectionMakesWayForANewOne) {
    const std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    const IdleKind kinds[] = {
        {"a connection that has sent nothing",
         [](unsigned short port) { return std::make_unique<RawConn>(port); }},
        {"a header still coming",
         [](unsigned short port) {
             auto c = std::make_unique<RawConn>(port);
             return c->send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: ") ? std::move(c)
                                                                             : nullptr;
         }},
        {"a connection kept alive after its answer",
         [&](unsigned short port) {
             auto c = std::make_unique<RawConn>(port);
             return c->send(get) && c->readUntil("console</h1>", 5s).find("200 OK") == 9
                        ? std::move(c)
                        : nullptr;
         }},
        {"a refused request being drained",
         [](unsigned short port) {
             auto c = std::make_unique<RawConn>(port);
             return c->send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Big: " +
                            std::string(128 * 1024, 'a')) &&
                            c->readUntil("\r\n\r\n", 5s).find(" 431 ") == 8
                        ? std::move(c)
                        : nullptr;
         }},
        {"a WebSocket that has sent nothing",
         [](unsigned short port) {
             auto c = std::make_unique<RawConn>(port);
             return c->send(upgradeRequest("127.0.0.1:" + std::to_string(port))) &&
                            c->readUntil("\r\n\r\n", 5s).find(" 101 ") == 8
                        ? std::move(c)
                        : nullptr;
         }},
    };
    config::WebServerConfig cfg;
    cfg.MaxConnections = 3;
    Options o = fastOptions();
    // Nothing ends by its time in this test.
    o.requestReadTimeout = 120s;
    o.firstRequestTimeout = 120s;
    o.lingerIdle = 120s;
    o.lingerMost = 120s;
    for (const IdleKind& kind : kinds) {
        TestServer s(cfg, o);
        FakeBackend backend(*s.bus);
        auto console = workingConsole(s.port);
        ASSERT_NE(console, nullptr) << kind.name;
        auto inProgress = requestInProgress(s.port);
        ASSERT_NE(inProgress, nullptr) << kind.name;
        auto idle = kind.open(s.port);
        ASSERT_NE(idle, nullptr) << kind.name;
        // Turned away at once until the server has seen the connection go idle.
        EXPECT_TRUE(trevanik::testing::pollUntil(
            [&] { return newcomerGets(s.port) == "HTTP/1.1 200 OK"; },
            trevanik::testing::kPollLimit, "an answer for the newcomer"))
            << kind.name;
        EXPECT_TRUE(closedByTheServer(*idle)) << kind.name;
        console->send(kGetStatus);
        EXPECT_EQ(console->next(), kCurrentStatus) << kind.name;
        EXPECT_EQ(finishRequest(*inProgress), "HTTP/1.1 405 Method Not Allowed") << kind.name;
        EXPECT_EQ(s.logs->count({"Too many connections; closing one of the address that holds the "
                                 "most for each new one",
                                 "limit=3 closed=1"}),
                  1u)
            << kind.name;
    }
}

// A client whose pool opens connections faster than it reuses them is not refused unanswered at
// its address's share: near it, answers close their connections, and at it the address's own
// connection idle longest makes way for the new one.
TEST(Limits, AnAddressNearItsShareGetsItsConnectionsBackAndItsOwnIdleOneMakesWay) {
    config::WebServerConfig cfg;
    cfg.MaxConnectionsPerAddress = 4;
    Options o = fastOptions();
    o.requestReadTimeout = 120s;
    o.firstRequestTimeout = 120s;
    TestServer s(cfg, o);
    const std::string get = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    // A connection is idle again only once the server has finished with its answer, which may be
    // a while after the client has read it on a busy machine: each begins its next request, and
    // the next step waits until the server has read that (it reads only once it is idle).
    const std::string begun = "GET / HTTP/1.1\r\n";
    const char* from = "127.0.0.5";
    std::vector<std::unique_ptr<RawConn>> keptAlive;
    for (int i = 0; i < 3; ++i) {
        keptAlive.push_back(std::make_unique<RawConn>(s.port, from));
        ASSERT_TRUE(keptAlive.back()->send(get));
        const std::string answer = keptAlive.back()->readUntil("console</h1>", 5s);
        ASSERT_THAT(answer, HasSubstr("200 OK")) << i;
        EXPECT_THAT(answer, Not(HasSubstr("Connection: close"))) << i;
        ASSERT_TRUE(keptAlive.back()->send(begun));
        ASSERT_TRUE(trevanik::testing::pollUntil(
            [&] {
                const auto unread = unreadBytesAt(s.port);
                return std::all_of(unread.begin(), unread.end(), [](auto n) { return n == 0; });
            },
            trevanik::testing::kPollLimit, "the next request read"))
            << i;
    }
    // Three kept alive and one that has sent nothing fill the share; the next one still gets in,
    // in the place of the one idle longest, and its answer closes its connection.
    RawConn silent(s.port, from);
    ASSERT_TRUE(silent.connected());
    RawConn fourth(s.port, from);
    ASSERT_TRUE(fourth.send(get));
    const std::string answer = fourth.readUntil("console</h1>", 5s);
    EXPECT_THAT(answer, HasSubstr("200 OK"));
    EXPECT_THAT(answer, HasSubstr("Connection: close"));
    EXPECT_TRUE(closedByTheServer(fourth));
    EXPECT_TRUE(closedByTheServer(*keptAlive[0]));  // idle longest
    EXPECT_TRUE(s.logs->waitFor(
        "Too many connections from one address; closing its longest idle one for each new one"));
    ASSERT_TRUE(keptAlive[1]->send(get.substr(begun.size())));
    EXPECT_THAT(keptAlive[1]->readUntil("console</h1>", 5s), HasSubstr("200 OK"));
}

// A client that connects and sends no whole request has less time than a kept-alive one
// between its requests; so has a body after its header, on a kept-alive connection too.
TEST(Limits, AConnectionWithoutAWholeFirstRequestOrBodyIsClosedSooner) {
    Options o = fastOptions();
    o.firstRequestTimeout = 300ms;
    o.requestReadTimeout = 120s;
    TestServer s({}, o);
    RawConn keptAlive(s.port);
    ASSERT_TRUE(keptAlive.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    ASSERT_THAT(keptAlive.readUntil("console</h1>", 5s), HasSubstr("200 OK"));
    RawConn silent(s.port);
    RawConn unfinished(s.port);
    ASSERT_TRUE(unfinished.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: "));
    for (RawConn* c : {&silent, &unfinished}) {
        bool closed = false;
        c->readUntilClosed(trevanik::testing::kPollLimit, &closed);
        EXPECT_TRUE(closed);
    }
    // Longer ago than the first request's time: the kept-alive one has its own.
    ASSERT_TRUE(keptAlive.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    EXPECT_THAT(keptAlive.readUntil("console</h1>", 5s), HasSubstr("200 OK"));
    ASSERT_TRUE(keptAlive.send(
        "POST /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: 100\r\n\r\nbody"));
    bool closed = false;
    EXPECT_EQ(keptAlive.readUntilClosed(trevanik::testing::kPollLimit, &closed), "");
    EXPECT_TRUE(closed) << "a body trickling in kept its connection";
}

// The status line of the answer to a body of that length announced with "Expect: 100-continue":
// "100 Continue" when it may be sent.
std::string bodyAnnounced(RawConn& c, std::size_t length) {
    if (!c.send("POST /index.html HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " +
                std::to_string(length) + "\r\nExpect: 100-continue\r\n\r\n")) {
        return "";
    }
    const std::string answer = c.readUntil("\r\n\r\n", 5s);
    return answer.substr(0, answer.find("\r\n"));
}

// Large bodies being read hold no more than the server's budget for them: the next one is
// answered 503 at once, a small one is still read, and once the large one has gone its room is
// there again.
TEST(Limits, LargeBodiesBeyondTheBudgetAre503AndSmallOnesStillRead) {
    Options o = fastOptions();
    o.maxBodyBytesHeld = 1024 * 1024;
    TestServer s({}, o);
    auto first = std::make_unique<RawConn>(s.port);
    ASSERT_EQ(bodyAnnounced(*first, 1000 * 1000), "HTTP/1.1 100 Continue");
    RawConn second(s.port);
    EXPECT_EQ(bodyAnnounced(second, 200 * 1000), "HTTP/1.1 503 Service Unavailable");
    RawConn small(s.port);
    ASSERT_EQ(bodyAnnounced(small, 60 * 1000), "HTTP/1.1 100 Continue");
    ASSERT_TRUE(small.send(std::string(60 * 1000, 'b')));
    EXPECT_THAT(small.readUntil("\r\n\r\n", 5s), ::testing::StartsWith("HTTP/1.1 405 "));
    EXPECT_EQ(s.logs->count({"Request bodies hold all the memory allowed them; answering new ones "
                             "503",
                             "limit=1048576 refused=1"}),
              1u);
    first.reset();
    EXPECT_TRUE(trevanik::testing::pollUntil(
        [&] {
            RawConn again(s.port);
            return bodyAnnounced(again, 1000 * 1000) == "HTTP/1.1 100 Continue";
        },
        trevanik::testing::kPollLimit, "room for a large body again"));
}

TEST(Https, ServesWithAPemCertificateMadeHere) {
    TempDir certs;
    const auto cert = certs.path() / "cert.pem";
    const auto key = certs.path() / "key.pem";
    ASSERT_TRUE(makeCertificate(cert, key));
    config::WebServerConfig cfg;
    cfg.EnableTLS = true;
    cfg.CertFilePath = cert.string();
    cfg.KeyFilePath = key.string();
    TestServer s(cfg);
    ASSERT_NE(s.port, 0);
    const std::string url = "https://localhost:" + std::to_string(s.port) + "/main.mjs";
    auto r = curl({"--cacert", cert.string(), "--resolve",
                   "localhost:" + std::to_string(s.port) + ":127.0.0.1", url});
    EXPECT_EQ(r.status, 200);
    EXPECT_EQ(r.body, "export const x = 1;\n");
    EXPECT_EQ(curl({s.base + "/main.mjs"}).status, 0);  // plain HTTP gets no answer

    config::WebServerConfig broken = cfg;
    broken.KeyFilePath = (certs.path() / "missing.pem").string();
    TestServer bad(broken);
    EXPECT_EQ(bad.port, 0);
    EXPECT_TRUE(bad.logs->waitFor("WebServer stopped with an error"));
}

TEST(Lifecycle, StartStopRecordsAndGracefulShutdown) {
    auto bus = ev::EventBus::New([](Stream, std::string_view) {});
    Recorder<ev::WebServerStarted> started(*bus);
    Recorder<ev::WebServerStopped> stopped(*bus);
    LogCapture logs;
    config::WebServerConfig cfg;
    cfg.Port = "0";
    auto server = WebServer::New(Context::background(), logs.log, cfg, *bus,
                                 FileTree::fromEntries({{"index.html", "x"}}), fastOptions());
    std::thread runner([&] { server->Run(); });
    const unsigned short port = server->listeningPort(5s);
    ASSERT_NE(port, 0);
    ASSERT_TRUE(started.waitCount(1));
    const auto announced = started.items()[0];
    EXPECT_EQ(announced.Port, "0");
    for (const auto& ip : announced.IPs) {
        EXPECT_EQ(ip.find(':'), std::string::npos) << ip;
        EXPECT_NE(ip.rfind("127.", 0), 0u) << ip;
    }
    RawConn idle(port);  // a kept-alive connection with no request must not hold shutdown up
    ASSERT_TRUE(idle.send("GET / HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n"));
    idle.readUntil("\r\n\r\nx", 5s);

    const auto begin = std::chrono::steady_clock::now();
    server->Stop();
    server->Stop();
    runner.join();
    EXPECT_LT(std::chrono::steady_clock::now() - begin, fastOptions().shutdownGrace + 1s);
    EXPECT_EQ(curl({"http://127.0.0.1:" + std::to_string(port) + "/"}).status, 0);
    ASSERT_TRUE(stopped.waitCount(1));
    EXPECT_EQ(stopped.items()[0].Reason, "graceful_shutdown");
    EXPECT_EQ(logs.count("Stop requested for WebServer."), 1u);
    EXPECT_TRUE(logs.waitFor("WebServer stopped gracefully."));
    bool closed = false;
    idle.readUntilClosed(5s, &closed);
    EXPECT_TRUE(closed);
}

// Once Run has returned, every thread the server started has ended (the event loop's, the hub's,
// the WebRTC stack's), though the server object is still held.
TEST(Lifecycle, AStoppedServerHasEndedEveryThreadItStarted) {
    auto bus = ev::EventBus::New([](Stream, std::string_view) {});
    LogCapture logs;
    TempDir dir;
    const int base = trevanik::testing::BaseThreadCount();
    config::WebServerConfig cfg;
    cfg.Port = "0";
    cfg.HlsPath = (dir / "hls").string();
    auto server = WebServer::New(Context::background(), logs.log, cfg, *bus,
                                 FileTree::fromEntries({{"index.html", "x"}}), fastOptions());
    std::thread runner([&] { server->Run(); });
    const unsigned short port = server->listeningPort(5s);
    ASSERT_NE(port, 0);
    auto client = WsClient::connect(port);
    ASSERT_NE(client, nullptr);
    EXPECT_EQ(curl({"http://127.0.0.1:" + std::to_string(port) + "/"}).status, 200);

    server->Stop();
    runner.join();
    EXPECT_TRUE(client->waitClosed());
    client.reset();
    EXPECT_TRUE(
        trevanik::testing::pollUntil([&] { return trevanik::testing::ThreadCount() == base; },
                                     trevanik::testing::kPollLimit, "the server's threads gone"))
        << trevanik::testing::ThreadCount() << " threads, " << base << " before";
    EXPECT_FALSE(logs.contains("did not end in time"));
}

// A server that has served lets go of its handler, and so of everything the handler holds, when
// it goes.
TEST(Lifecycle, AServerThatHasServedLetsGoOfItsHandler) {
    LogCapture logs;
    auto held = std::make_shared<int>(0);
    const std::weak_ptr<int> watch = held;
    {
        HttpServerOptions options;
        options.port = "0";
        HttpServer server(
            options,
            [held = std::move(held)](const Request&, Responder res) {
                res.send(textResponse(200, "x"));
            },
            logs.log);
        std::thread serving([&] { EXPECT_TRUE(server.ListenAndServe().ok()); });
        const unsigned short port = server.waitListening(5s);
        EXPECT_EQ(curl({"http://127.0.0.1:" + std::to_string(port) + "/"}).status, 200);
        EXPECT_TRUE(server.Shutdown(2s).ok());
        serving.join();
    }
    EXPECT_TRUE(watch.expired());
}

TEST(Lifecycle, PortInUseReportsTheErrorAndStillStops) {
    TestServer first;
    config::WebServerConfig cfg;
    cfg.Port = std::to_string(first.port);
    auto bus = ev::EventBus::New([](Stream, std::string_view) {});
    Recorder<ev::WebServerStarted> started(*bus);
    Recorder<ev::WebServerStopped> stopped(*bus);
    LogCapture logs;
    auto second =
        WebServer::New(Context::background(), logs.log, cfg, *bus, FileTree{}, fastOptions());
    second->Run();  // returns at once
    EXPECT_EQ(started.items().size(), 1u);
    EXPECT_EQ(stopped.items().size(), 1u);
    EXPECT_EQ(logs.count("WebServer stopped with an error"), 1u);
    EXPECT_EQ(logs.count("address already in use") + logs.count("Address already in use"), 1u);
    EXPECT_EQ(curl({first.base + "/"}).status, 200);
}

}  // namespace
}  // namespace trevanik::webserver::testing
