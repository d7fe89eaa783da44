// Clients that read their answers slowly: an HTTP answer only has to keep moving, however much of
// it is still on its way, while a client that takes nothing for the write limit is reset; a
// WebSocket message keeps its own limit for the whole message.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <future>
#include <thread>

#include <openssl/ssl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/support/wait/poll_until.h"
#include "tests/webserver/support.h"

namespace trevanik::webserver::testing {
namespace {

namespace ev = trevanik::eventbus;
using ::testing::HasSubstr;
using trevanik::testing::kPollLimit;
using trevanik::testing::pollUntil;

constexpr const char* kHlsLibrary = "/vendor/hls.js-1.5.15/hls.min.js";
// A client's receive buffer as a browser's on a slow link keeps it: far smaller than the answer.
constexpr int kSmallWindow = 16 * 1024;

FileTree consoleTree() {
    auto ui = FileTree::embedded().sub("frontend/public");
    EXPECT_TRUE(ui.ok());
    return ui.ok() ? *ui : FileTree{};
}

std::string request(unsigned short port, const std::string& path) {
    return "GET " + path + " HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) + "\r\n\r\n";
}

// The body of the whole HTTP answer at the start of `bytes`; none while it is not all there.
std::optional<std::string> wholeBody(const std::string& bytes) {
    const auto end = bytes.find("\r\n\r\n");
    const auto field = bytes.find("Content-Length: ");
    if (end == std::string::npos || field == std::string::npos || field > end) return {};
    const std::size_t length = std::stoul(bytes.substr(field + 16, end - field));
    if (bytes.size() < end + 4 + length) return {};
    return bytes.substr(end + 4, length);
}

// A connection as a slow reader uses it, plain or TLS, with a small receive buffer.
class Client {
  public:
    virtual ~Client() = default;
    virtual bool send(const std::string& bytes) = 0;
    // Appends what arrives next, waiting for it; false once the connection has ended (or nothing
    // came for a poll limit).
    virtual bool readSome(std::string& into) = 0;
};

class PlainClient final : public Client {
  public:
    explicit PlainClient(unsigned short port) : conn_(port, "", kSmallWindow) {}
    bool send(const std::string& bytes) override { return conn_.send(bytes); }
    bool readSome(std::string& into) override {
        bool closed = false;
        into += conn_.readUntil([](const std::string& got) { return !got.empty(); }, kPollLimit,
                                &closed);
        return !closed;
    }

  private:
    RawConn conn_;
};

// Trusts any certificate: what is tested is how the answer goes out.
class TlsClient final : public Client {
  public:
    explicit TlsClient(unsigned short port) {
        fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        int window = kSmallWindow;
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &window, sizeof window);
        timeval patience{kPollLimit.count() / 1000, 0};
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &patience, sizeof patience);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        if (::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) return;
        ctx_ = SSL_CTX_new(TLS_client_method());
        ssl_ = SSL_new(ctx_);
        connected_ = SSL_set_fd(ssl_, fd_) == 1 && SSL_connect(ssl_) == 1;
    }
    ~TlsClient() override {
        if (ssl_) SSL_free(ssl_);
        if (ctx_) SSL_CTX_free(ctx_);
        if (fd_ >= 0) ::close(fd_);
    }
    bool send(const std::string& bytes) override {
        return connected_ && SSL_write(ssl_, bytes.data(), static_cast<int>(bytes.size())) ==
                                 static_cast<int>(bytes.size());
    }
    bool readSome(std::string& into) override {
        char piece[4096];
        const int n = connected_ ? SSL_read(ssl_, piece, sizeof piece) : 0;
        if (n <= 0) return false;
        into.append(piece, static_cast<std::size_t>(n));
        return true;
    }

  private:
    int fd_ = -1;
    SSL_CTX* ctx_ = nullptr;
    SSL* ssl_ = nullptr;
    bool connected_ = false;
};

// Reads at about `bytesPerSecond`, a piece every 100 ms, until `done` holds for what has arrived
// or the connection ends (closed then tells).
std::string readSteadily(Client& c, std::size_t bytesPerSecond,
                         const std::function<bool(const std::string&)>& done, bool* closed) {
    constexpr auto kStep = 100ms;
    const std::size_t piece = bytesPerSecond * kStep.count() / 1000;
    std::string got;
    *closed = false;
    auto next = std::chrono::steady_clock::now();
    while (!done(got) && !*closed) {
        const std::size_t want = got.size() + piece;
        while (got.size() < want && !done(got) && !*closed) *closed = !c.readSome(got);
        next += kStep;
        std::this_thread::sleep_until(next);  // the client's pace, not a wait for an event
    }
    return got;
}

// Reads until `done` holds for what has arrived or the connection ends.
std::string readUntil(Client& c, const std::function<bool(const std::string&)>& done) {
    std::string got;
    while (!done(got) && c.readSome(got)) {
    }
    return got;
}

bool answered(const std::string& bytes) {
    return wholeBody(bytes).has_value();
}

struct SlowAnswer {
    const char* name;
    bool tls;
    std::string path;
    std::size_t bytesPerSecond;  // the pace the client reads it at
};

// Read at a pace at which it takes over twice the write limit to go out (as 8 KB/s takes the
// console's largest script, 414 KB, past the 30 s limit), through a small receive window: the
// answer arrives whole, and the connection is kept for the next request; from memory as from disk,
// over TLS as without.
TEST(SlowReaders, AnAnswerThatKeepsMovingArrivesWholeOverAKeptAliveConnection) {
    TempDir base;
    const Options o = fastOptions();
    const FileTree ui = consoleTree();
    config::WebServerConfig plain;
    plain.HlsPath = (base.path() / "hls").string();
    TestServer s(plain, o, ui);  // empties the preview folder: fill it afterwards
    std::string segment(1024 * 1024, '\0');
    for (std::size_t i = 0; i < segment.size(); ++i) segment[i] = static_cast<char>(i * 7 / 5);
    std::ofstream(base.path() / "hls" / "seg.ts", std::ios::binary) << segment;
    config::WebServerConfig tls;
    tls.EnableTLS = true;
    tls.CertFilePath = (base.path() / "cert.pem").string();
    tls.KeyFilePath = (base.path() / "key.pem").string();
    ASSERT_TRUE(makeCertificate(tls.CertFilePath, tls.KeyFilePath));
    TestServer secure(tls, o, ui);
    ASSERT_NE(secure.port, 0);
    const TreeFile* library = ui.file(std::string(kHlsLibrary).substr(1));
    ASSERT_NE(library, nullptr);
    ASSERT_GT(library->data.size(), 400'000u);
    const std::string script(library->data);

    const std::vector<SlowAnswer> answers = {
        {"the console's largest script, from memory", false, kHlsLibrary, 80 * 1024},
        {"the same over TLS", true, kHlsLibrary, 80 * 1024},
        {"a preview segment, from disk in pieces", false, "/hls/seg.ts", 160 * 1024},
    };
    std::vector<std::future<void>> readers;
    for (const SlowAnswer& a : answers) {
        readers.push_back(std::async(std::launch::async, [&] {
            const unsigned short port = a.tls ? secure.port : s.port;
            std::unique_ptr<Client> c;
            if (a.tls) {
                c = std::make_unique<TlsClient>(port);
            } else {
                c = std::make_unique<PlainClient>(port);
            }
            ASSERT_TRUE(c->send(request(port, a.path))) << a.name;
            const auto start = std::chrono::steady_clock::now();
            bool closed = false;
            const std::string got = readSteadily(*c, a.bytesPerSecond, answered, &closed);
            const auto took = std::chrono::steady_clock::now() - start;
            ASSERT_FALSE(closed) << a.name << ": ended after " << got.size() << " bytes";
            EXPECT_TRUE(wholeBody(got) == (a.path == kHlsLibrary ? script : segment)) << a.name;
            // Else it showed nothing: the limit never ran out while it was read.
            EXPECT_GT(took, 2 * o.writeStallTimeout) << a.name;
            ASSERT_TRUE(c->send(request(port, "/index.html"))) << a.name;
            EXPECT_THAT(readUntil(*c, answered), ::testing::StartsWith("HTTP/1.1 200")) << a.name;
        }));
    }
    for (auto& r : readers) r.get();
}

// A client that reads nothing of its answer is reset once it has taken nothing for the write
// limit: its first window's worth, taken at once, counts from then on, no longer. Nothing of
// the answer is left waiting in the kernel for it.
TEST(SlowReaders, AClientThatTakesNothingIsResetAtTheWriteLimit) {
    Options o = fastOptions();
    o.writeStallTimeout = 3s;
    const FileTree ui = consoleTree();
    TestServer s({}, o, ui);
    RawConn c(s.port, "", kSmallWindow);
    const auto start = std::chrono::steady_clock::now();
    ASSERT_TRUE(c.send(request(s.port, kHlsLibrary)));
    ASSERT_TRUE(pollUntil([&] { return queuedBytesAt(s.port).empty(); },
                          2 * o.writeStallTimeout + kPollLimit, "the server's end reset"));
    const auto took = std::chrono::steady_clock::now() - start;
    EXPECT_GE(took, o.writeStallTimeout - 50ms);
    // The window taken at once does not count as progress once the client has stopped.
    EXPECT_LT(took, 2 * o.writeStallTimeout);
    bool closed = false;
    const std::string got = c.readUntilClosed(kPollLimit, &closed);
    EXPECT_TRUE(closed);
    EXPECT_LT(got.size(), ui.file(std::string(kHlsLibrary).substr(1))->data.size());
}

// A WebSocket message has its write limit for the whole message, as before: a browser that
// reads it steadily but too slowly to take it all within the limit is dropped.
TEST(SlowReaders, AWebSocketMessageMustGoOutWithinItsWriteLimitHoweverSteadilyItIsRead) {
    Options o = fastOptions();
    o.hub.writeWait = 1s;
    TestServer s({}, o);
    Recorder<ev::WebSocketClientConnected> connected(*s.bus);
    Recorder<ev::WebSocketClientDisconnected> gone(*s.bus);
    PlainClient c(s.port);
    ASSERT_TRUE(c.send(upgradeRequest("127.0.0.1:" + std::to_string(s.port))));
    const auto headed = [](const std::string& b) { return b.find("\r\n\r\n") != b.npos; };
    ASSERT_THAT(readUntil(c, headed), HasSubstr("101"));
    ASSERT_TRUE(connected.waitCount(1));
    const std::size_t messageBytes = 1536 * 1024;
    ev::Publish(*s.bus,
                ev::WebSocketBroadcastMessage{"big", "\"" + std::string(messageBytes, 'p') + "\""});
    // Ten seconds' worth at this pace; it keeps moving all the while.
    bool closed = false;
    const std::string got = readSteadily(
        c, 160 * 1024, [&](const std::string& b) { return b.size() > messageBytes; }, &closed);
    EXPECT_TRUE(closed);
    EXPECT_LT(got.size(), messageBytes);
    ASSERT_TRUE(gone.waitCount(1));
    EXPECT_EQ(s.logs->count("Failed to write message"), 1u);
}

}  // namespace
}  // namespace trevanik::webserver::testing
