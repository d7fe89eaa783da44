// Test rig for the web server: a served instance on a free loopback port with its log, bus
// recorders, curl as the HTTP client, a raw socket and a WebSocket client.
#pragma once

#include <chrono>
#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backend/config/config.h"
#include "backend/eventbus/eventbus.h"
#include "backend/eventbus/events.h"
#include "backend/logger/logger.h"
#include "backend/webserver/webserver.h"
#include "tests/support/log_capture/log_capture.h"
#include "tests/support/temp_dir/temp_dir.h"

namespace trevanik::webserver::testing {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using trevanik::testing::LogCapture;
using trevanik::testing::TempDir;

// Records every value of one bus record type.
template <class T>
class Recorder {
  public:
    // The handler holds the shared state, so a record delivered while the recorder goes away is
    // still safe.
    Recorder(eventbus::EventBus& bus, std::string name = "Test")
        : state_(std::make_shared<State>()) {
        auto sub = eventbus::Subscribe<T>(bus, std::move(name), [state = state_](const T& r) {
            std::lock_guard lock(state->mu);
            state->items.push_back(r);
            state->cv.notify_all();
        });
        if (sub.ok()) unsubscribe_ = sub.value();
    }
    ~Recorder() {
        if (unsubscribe_) unsubscribe_();
    }
    bool waitCount(std::size_t n, std::chrono::milliseconds timeout = 5s) {
        std::unique_lock lock(state_->mu);
        return state_->cv.wait_for(lock, timeout, [&] { return state_->items.size() >= n; });
    }
    std::vector<T> items() {
        std::lock_guard lock(state_->mu);
        return state_->items;
    }

  private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<T> items;
    };
    std::shared_ptr<State> state_;
    eventbus::UnsubscribeFunc unsubscribe_;
};

// Answers the commands as the scheduler and the OBS client would: "getStatus" with OBS 30.1.2
// connected and its virtual camera off, "commitSchedule" with "commitSuccess", keeping the
// payloads.
class FakeBackend {
  public:
    explicit FakeBackend(eventbus::EventBus& bus);
    ~FakeBackend();
    FakeBackend(const FakeBackend&) = delete;
    FakeBackend& operator=(const FakeBackend&) = delete;

    std::vector<std::string> commits;

  private:
    std::mutex commitsMu_;
    eventbus::EventBus& bus_;
    eventbus::UnsubscribeFunc status_;
    eventbus::UnsubscribeFunc commit_;
};

// A field of /proc/<pid>/status (this process's when pid is 0) in its unit ("Threads:", "VmRSS:"
// in kB); -1 when absent.
long statusField(const char* name, int pid = 0);
// Descriptors this process has open.
std::size_t openDescriptors();
// Raises this process's limit of open files to the hard limit; false when that is below `needed`.
// For tests and benchmarks that hold both ends of many connections, or many client ends.
bool raiseDescriptorLimit(std::size_t needed);

// The bytes received and not yet read by the program, of each established connection whose
// local port is `port` (the server's ends), as /proc/net/tcp and tcp6 tell them.
std::vector<std::size_t> unreadBytesAt(unsigned short port);

// What the kernel holds of one server end.
struct QueuedAt {
    std::size_t unsent = 0;    // not yet taken by the client
    std::size_t unread = 0;    // received, not yet read by the program
    bool established = false;  // else closed by the program and waiting for its client
};
// Of every connection whose local port is `port`, established or closed and not yet gone.
std::vector<QueuedAt> queuedBytesAt(unsigned short port);

// Short time limits so that time-outs can be tested quickly.
Options fastOptions();

// A served web server: New, Run on a thread, and the port it listens on.
class TestServer {
  public:
    explicit TestServer(config::WebServerConfig cfg = {}, Options options = fastOptions(),
                        std::optional<FileTree> ui = std::nullopt);
    ~TestServer();
    void stop();  // Stop and wait for Run to return

    TempDir dir;  // holds the preview folder "hls" unless the configuration names another
    std::shared_ptr<eventbus::EventBus> bus;
    std::unique_ptr<LogCapture> logs;
    ContextPtr root;
    std::shared_ptr<WebServer> server;
    unsigned short port = 0;
    std::string base;  // "http://127.0.0.1:PORT"

  private:
    std::thread runner_;
};

struct HttpResult {
    int status = 0;
    std::string headers;  // the last header block, as received
    std::string body;
    std::string header(const std::string& name) const;
};

// Runs curl with these arguments (after -sS -i --path-as-is); status 0 when curl failed.
HttpResult curl(const std::vector<std::string>& args);

// Makes a certificate for "localhost" and its key (PEM) with openssl; false when that failed.
bool makeCertificate(const fs::path& cert, const fs::path& key);

// A plain TCP connection to 127.0.0.1 for requests curl will not send: from another loopback
// address (127.0.0.x) when given, or to ::1 from an IPv6 address of the loopback interface or of a
// network routed to it (tests/support/netns/run.sh routes one), a link-local one with its zone
// ("fe80::1%lo"), and with a receive buffer of about receiveBuffer bytes when given, for a client
// that reads slowly.
class RawConn {
  public:
    explicit RawConn(unsigned short port, const std::string& from = "", int receiveBuffer = 0);
    ~RawConn();
    bool connected() const { return fd_ >= 0; }
    bool send(const std::string& bytes);
    // Sends what the socket takes without waiting: that many bytes, or -1 when the connection
    // failed.
    long sendNow(std::string_view bytes);
    // Reads until the peer closes or the time runs out; closed tells which.
    std::string readUntilClosed(std::chrono::milliseconds timeout, bool* closed = nullptr);
    // Reads until the text appears (or the time runs out).
    std::string readUntil(const std::string& text, std::chrono::milliseconds timeout);
    // Reads until done(what has arrived) holds, the peer closes or the time runs out.
    std::string readUntil(const std::function<bool(const std::string&)>& done,
                          std::chrono::milliseconds timeout, bool* closed = nullptr);

  private:
    int fd_ = -1;
};

// The text of an HTTP/1.1 WebSocket upgrade request for "/ws".
std::string upgradeRequest(const std::string& host, const std::string& extraHeaders = "");

// A client's text frame, masked as a client's must be. With `announced` larger than the payload
// the frame claims that many bytes, so the message stays unfinished after the payload.
std::string clientTextFrame(const std::string& payload, std::size_t announced = 0);
// A client's close frame with the close code, or with none when code is 0.
std::string clientCloseFrame(int code);
// A client's frame of any kind: `head` is its first byte (the FIN bit and the opcode: 0x01 a text
// message's first fragment, 0x00 a continuation, 0x80 the last one, 0x89 a ping, 0x8a a pong).
std::string clientFrame(unsigned char head, const std::string& payload);

// What a server sent on an upgraded connection, from the bytes after its handshake answer.
struct ServerFrames {
    std::vector<std::string> texts;  // whole text messages, in order
    int closeCode = 0;               // of its close frame; 0 when none came
};
ServerFrames parseServerFrames(const std::string& bytes);

// A WebSocket client on a thread of its own; it answers pings while it reads.
class WsClient {
  public:
    static std::unique_ptr<WsClient> connect(
        unsigned short port, std::vector<std::pair<std::string, std::string>> headers = {});
    ~WsClient();
    void send(const std::string& text);
    std::optional<std::string> next(std::chrono::milliseconds timeout = 5s);
    // True once the server has ended the connection.
    bool waitClosed(std::chrono::milliseconds timeout = 5s);
    // The code of the server's close frame; 0 when it sent none.
    int closeCode();
    // The reason of the server's close frame; empty when it sent none.
    std::string closeReason();
    void close();

    struct Impl;

  private:
    explicit WsClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace trevanik::webserver::testing
