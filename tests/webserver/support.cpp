/*
 * Helpers for the web server's tests, built from a few groups of parts. A FakeBackend answers
 * status and schedule-commit requests on the event bus. Readers of /proc report a process's status
 * fields, the open descriptors and the TCP queues at a port. A TestServer runs a WebServer on its
 * own thread on a port the system picks. Requests go out either through a curl child process,
 * whose raw output is split into status, headers and body, or through RawConn, a plain socket that
 * can bind a chosen source address and read with a deadline. WebSocket frames are built by hand in
 * the client's masked form, and server frames are parsed back into texts and a close code.
 */
#include "tests/webserver/support.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <net/if.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <random>
#include <sstream>

#include <fmt/format.h>
#include <strings.h>

#include "tests/support/child_process/child_process.h"

namespace trevanik::webserver::testing {

// Subscribes under the receivers' names "ObsClient" and "Scheduler", so requests published on the
// bus get an answer; the callables kept from each Subscribe result are called again in the
// destructor.
FakeBackend::FakeBackend(eventbus::EventBus& bus) : bus_(bus) {
    namespace ev = eventbus;
    status_ = ev::Subscribe<ev::GetStatusRequested>(
                  bus, "ObsClient",
                  [this](const ev::GetStatusRequested& r) {
                      // Answers the asking client with the same fixed values whatever the request
                      // held.
                      ev::Publish(bus_, ev::StatusResponse{r.ClientID, true, "30.1.2", false});
                  })
                  .value();
    commit_ = ev::Subscribe<ev::CommitScheduleRequested>(
                  bus, "Scheduler",
                  [this](const ev::CommitScheduleRequested& r) {
                      {
                          // The hub's command threads commit side by side.
                          std::lock_guard lock(commitsMu_);
                          // Keeps each committed payload in order of arrival, for a test to read
                          // back.
                          commits.push_back(r.Payload);
                      }
                      // Replies only to the client that committed, with an empty JSON object as
                      // payload.
                      ev::Publish(bus_, ev::WebSocketSendMessageToClient{
                                            r.ClientID, "commitSuccess",
                                            ev::shareJson(OrderedJson::object())});
                  })
                  .value();
}

FakeBackend::~FakeBackend() {
    // Calls both callables kept from Subscribe before the members they capture go away.
    status_();
    commit_();
}

// Finds the first line of /proc/<pid>/status (this process's own when pid is 0) that starts with
// name, then reads the number after it; atol skips the whitespace between. For "VmRSS:" and the
// line "VmRSS:\t  5120 kB" it returns 5120. It returns -1 when no line matches or the file cannot
// be opened.
long statusField(const char* name, int pid) {
    std::ifstream in(pid == 0 ? std::string("/proc/self/status")
                              : fmt::format("/proc/{}/status", pid));
    for (std::string line; std::getline(in, line);) {
        if (line.rfind(name, 0) == 0) return std::atol(line.c_str() + std::string(name).size());
    }
    return -1;
}

// Counts the entries of /proc/self/fd, which include the descriptor the iterator itself holds open
// while listing.
std::size_t openDescriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : fs::directory_iterator("/proc/self/fd")) ++n;
    return n;
}

// Lifts the soft limit on open descriptors to the hard limit, then reports whether the soft limit
// reaches needed; it returns false when the limits cannot be read.
bool raiseDescriptorLimit(std::size_t needed) {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return false;
    if (limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
    return limit.rlim_cur >= needed;
}

// Lists each socket in the IPv4 and IPv6 TCP tables whose local port is port, listeners aside,
// with its two queue sizes and whether its state is 01 (established). Only the server's ends of
// connections match, since a client's local port is its own.
std::vector<QueuedAt> queuedBytesAt(unsigned short port) {
    std::vector<QueuedAt> ends;
    for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
        std::ifstream in(table);
        std::string line;
        std::getline(in, line);  // the heading
        // "sl local_address rem_address st tx_queue:rx_queue ...", addresses as HEX:PORT; a
        // listener (0A) holds none.
        while (std::getline(in, line)) {
            std::istringstream fields(line);
            std::string slot, local, remote, state, queues;
            // Lines with fewer than five fields are skipped.
            if (!(fields >> slot >> local >> remote >> state >> queues)) continue;
            const auto colon = local.rfind(':');
            const auto split = queues.find(':');
            if (colon == std::string::npos || split == std::string::npos || state == "0A") continue;
            // The port is the hex after the last colon: "0100007F:1F90" is port 8080.
            if (std::stoul(local.substr(colon + 1), nullptr, 16) != port) continue;
            // The queues are "tx:rx" in hex, so "00000000:0000001A" gives 0 and 26, in the
            // struct's field order.
            ends.push_back({std::stoul(queues.substr(0, split), nullptr, 16),
                            std::stoul(queues.substr(split + 1), nullptr, 16), state == "01"});
        }
    }
    return ends;
}

std::vector<std::size_t> unreadBytesAt(unsigned short port) {
    std::vector<std::size_t> unread;
    // Only established ends count; a closing socket's queue is left out.
    for (const QueuedAt& end : queuedBytesAt(port)) {
        if (end.established) unread.push_back(end.unread);
    }
    return unread;
}

Options fastOptions() {
    Options o;
    // Short limits, so that a stop or a stalled client ends within seconds.
    o.shutdownGrace = 2s;
    o.requestReadTimeout = 2s;
    o.writeStallTimeout = 2s;
    // The stand-in segmenter, whatever PATH holds.
    o.previews.programDir = fs::path(FAKE_PARVOLET_DIR);
    o.previews.searchPath = "";
    return o;
}

// Gives the server its own bus, log capture and background context, starts Run on a thread, and
// waits up to 5 s for the listening port before building base from it.
TestServer::TestServer(config::WebServerConfig cfg, Options options, std::optional<FileTree> ui) {
    bus = eventbus::EventBus::New([](Stream, std::string_view) {});
    logs = std::make_unique<LogCapture>();
    root = Context::background();
    // "8080" becomes "0", so the system picks a free port and tests can run side by side.
    if (cfg.Port == "8080") cfg.Port = "0";
    // The preview folder is emptied at start and removed at the end: never a shared one.
    if (cfg.HlsPath == "hls") cfg.HlsPath = (dir / "hls").string();
    // Without ui, a small tree is served: an index page, a module script and a stylesheet in a
    // nested folder.
    FileTree tree = ui ? *ui
                       : FileTree::fromEntries({{"index.html", "<h1>console</h1>"},
                                                {"main.mjs", "export const x = 1;\n"},
                                                {"components/empty/x.css", "p{}"}});
    server = WebServer::New(root, logs->log, cfg, *bus, tree, options);
    runner_ = std::thread([s = server] { s->Run(); });
    port = server->listeningPort(5s);
    base = fmt::format("http://127.0.0.1:{}", port);
}

TestServer::~TestServer() {
    stop();
}

void TestServer::stop() {
    // Does nothing once the thread is joined, so the destructor may follow an explicit stop().
    if (!runner_.joinable()) return;
    server->Stop();
    runner_.join();
}

// Matches the name without regard to case, and only when the colon follows it directly. For
// "Content-Type", the line "content-type:  text/html" gives "text/html" once the leading spaces
// are dropped. An absent header returns empty, the same as an empty value.
std::string HttpResult::header(const std::string& name) const {
    std::istringstream in(headers);
    for (std::string line; std::getline(in, line);) {
        if (!line.empty() && line.back() == '\r') line.pop_back();
        auto colon = line.find(':');
        if (colon == std::string::npos || colon != name.size()) continue;
        if (::strncasecmp(line.data(), name.data(), name.size()) != 0) continue;
        auto value = line.substr(colon + 1);
        while (!value.empty() && value.front() == ' ') value.erase(0, 1);
        return value;
    }
    return {};
}

HttpResult curl(const std::vector<std::string>& args) {
    trevanik::testing::ChildOptions options;
    // -i puts each response head in the output, --path-as-is keeps "../" in paths as given, and
    // --max-time caps the run at 10 s; a child that fails to start gives an empty result.
    options.argv = {"curl", "-sS", "-i", "--path-as-is", "--max-time", "10"};
    options.argv.insert(options.argv.end(), args.begin(), args.end());
    options.out = trevanik::testing::ChildOutput::capture();
    auto child = trevanik::testing::ChildProcess::start(options);
    if (!child) return {};
    // curl gives up by itself at its --max-time; this only bounds one stuck for another reason.
    (*child)->waitExit(std::chrono::minutes(2));
    const std::string& raw = (*child)->out();

    HttpResult result;
    std::size_t pos = 0;
    // Skips interim 100 heads by cutting each head at its blank line. For "HTTP/1.1 100
    // Continue\r\n\r\nHTTP/1.1 200 OK\r\n…\r\n\r\nbody", the status is 200 and the body is "body".
    for (;;) {
        auto end = raw.find("\r\n\r\n", pos);
        if (raw.compare(pos, 5, "HTTP/") != 0 || end == std::string::npos) break;
        result.headers = raw.substr(pos, end + 4 - pos);
        // The status is the number after the first space of the status line.
        result.status = std::atoi(raw.c_str() + raw.find(' ', pos) + 1);
        pos = end + 4;
        if (result.status != 100) break;
    }
    result.body = raw.substr(pos);
    return result;
}

// Writes a self-signed P-256 certificate for localhost, valid one day, with an unencrypted key; it
// returns true only when openssl exits with 0.
bool makeCertificate(const fs::path& cert, const fs::path& key) {
    const std::string cmd =
        "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 "
        "-nodes -days 1 -subj /CN=localhost -addext subjectAltName=DNS:localhost"
        " -keyout " +
        key.string() + " -out " + cert.string() + " 2>/dev/null";
    return std::system(cmd.c_str()) == 0;
}

// Connects to port on loopback, first binding to from when from is given. On any failure the
// socket is closed and fd_ is -1, which every other method checks.
RawConn::RawConn(unsigned short port, const std::string& from, int receiveBuffer) {
    const bool v6 = from.find(':') != std::string::npos;
    fd_ = ::socket(v6 ? AF_INET6 : AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Set before connecting, so that the window offered to the server is small from the start.
    if (receiveBuffer > 0) {
        ::setsockopt(fd_, SOL_SOCKET, SO_RCVBUF, &receiveBuffer, sizeof receiveBuffer);
    }
    bool connected = false;
    if (v6) {
        // Any address of a network routed to the loopback interface, which is no address of it.
        int freeBind = 1;
        ::setsockopt(fd_, IPPROTO_IPV6, IPV6_FREEBIND, &freeBind, sizeof freeBind);
        sockaddr_in6 addr{};
        addr.sin6_family = AF_INET6;
        // A link-local address names its interface: "fe80::1%lo".
        const auto zone = from.find('%');
        const std::string address = from.substr(0, zone);
        if (zone != std::string::npos) {
            addr.sin6_scope_id = ::if_nametoindex(from.substr(zone + 1).c_str());
        }
        connected = ::inet_pton(AF_INET6, address.c_str(), &addr.sin6_addr) == 1 &&
                    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        // The source bind is done, so the same struct is reused for the destination, with port,
        // address and scope overwritten by loopback's.
        addr.sin6_port = htons(port);
        addr.sin6_addr = in6addr_loopback;
        addr.sin6_scope_id = 0;
        connected =
            connected && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    } else {
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        bool bound = true;
        // An empty from leaves the source address to the system.
        if (!from.empty()) {
            bound = ::inet_pton(AF_INET, from.c_str(), &addr.sin_addr) == 1 &&
                    ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
        }
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        connected = bound && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    }
    if (!connected) {
        ::close(fd_);
        fd_ = -1;
    }
}

RawConn::~RawConn() {
    if (fd_ >= 0) ::close(fd_);
}

bool RawConn::send(const std::string& bytes) {
    // True only when all of bytes went out in one call; MSG_NOSIGNAL turns a write to a closed
    // peer into an error rather than SIGPIPE.
    return fd_ >= 0 && ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL) ==
                           static_cast<ssize_t>(bytes.size());
}

long RawConn::sendNow(std::string_view bytes) {
    if (fd_ < 0) return -1;
    // Sends only what fits without blocking and returns that count; a full buffer or an interrupt
    // gives 0, and any other failure gives -1.
    const ssize_t n = ::send(fd_, bytes.data(), bytes.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n >= 0) return static_cast<long>(n);
    return errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR ? 0 : -1;
}

namespace {

// Reads until done(received) holds, the peer closes, or the time runs out; once it has, what has
// arrived is looked at once more, so that even no time at all reads what is there.
std::string readLoop(int fd, std::chrono::milliseconds timeout,
                     const std::function<bool(const std::string&)>& done, bool* closed) {
    std::string out;
    const auto end = std::chrono::steady_clock::now() + timeout;
    if (closed) *closed = false;
    // Each pass polls for the time left, rounded up to whole milliseconds. Once none is left, one
    // more poll with a zero timeout takes what is already queued, and the loop then ends. done is
    // checked before each read of up to 4096 bytes.
    for (bool last = false; fd >= 0 && !last && !done(out);) {
        const auto left =
            std::chrono::ceil<std::chrono::milliseconds>(end - std::chrono::steady_clock::now());
        last = left.count() <= 0;
        pollfd p{fd, POLLIN, 0};
        // A poll timeout or error ends the read without marking the connection closed.
        if (::poll(&p, 1, last ? 0 : static_cast<int>(left.count())) <= 0) break;
        char buf[4096];
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        // recv returning 0 is an orderly close; an error is reported as closed too.
        if (n <= 0) {
            if (closed) *closed = true;
            break;
        }
        out.append(buf, static_cast<std::size_t>(n));
    }
    return out;
}

}  // namespace

std::string RawConn::readUntilClosed(std::chrono::milliseconds timeout, bool* closed) {
    return readLoop(
        fd_, timeout, [](const std::string&) { return false; }, closed);
}

std::string RawConn::readUntil(const std::string& text, std::chrono::milliseconds timeout) {
    return readLoop(
        fd_, timeout, [&](const std::string& got) { return got.find(text) != std::string::npos; },
        nullptr);
}

std::string RawConn::readUntil(const std::function<bool(const std::string&)>& done,
                               std::chrono::milliseconds timeout, bool* closed) {
    return readLoop(fd_, timeout, done, closed);
}

// Builds a final, masked text frame whose header may announce more than the payload holds. The
// length takes the 7-bit, 16-bit or 64-bit form: 200 bytes gives the byte 0xFE followed by 0x00
// 0xC8.
std::string clientTextFrame(const std::string& payload, std::size_t announced) {
    const std::uint64_t length = std::max<std::uint64_t>(announced, payload.size());
    std::string frame(1, '\x81');  // final text frame
    if (length < 126) {
        frame += static_cast<char>(0x80 | length);
    } else if (length <= 0xffff) {
        frame += static_cast<char>(0x80 | 126);
        for (int shift = 8; shift >= 0; shift -= 8) frame += static_cast<char>(length >> shift);
    } else {
        frame += static_cast<char>(0x80 | 127);
        for (int shift = 56; shift >= 0; shift -= 8) frame += static_cast<char>(length >> shift);
    }
    frame += std::string(4, '\0');  // a mask of zeros leaves the payload as it is
    return frame + payload;
}

// Code 0 sends a close with no body; any other code goes big-endian, so 1000 becomes 0x03 0xE8.
std::string clientCloseFrame(int code) {
    std::string payload;
    if (code != 0) {
        payload += static_cast<char>(code >> 8);
        payload += static_cast<char>(code & 0xff);
    }
    return clientFrame(0x88, payload);
}

// Reuses the text frame's length and mask and replaces only the first byte, so head carries FIN
// and the opcode together, as 0x88 does for a close.
std::string clientFrame(unsigned char head, const std::string& payload) {
    std::string frame = clientTextFrame(payload);
    frame[0] = static_cast<char>(head);
    return frame;
}

// Walks whole frames from the start of bytes and stops at the first one cut short; server frames
// carry no mask, so none is read. Continuation frames (opcode 0) add to the pending text until a
// frame has FIN. A close frame records its code, or 1005 when it carries none, and ends the walk;
// any other opcode is skipped.
ServerFrames parseServerFrames(const std::string& bytes) {
    ServerFrames out;
    std::string message;
    std::size_t at = 0;
    auto byte = [&](std::size_t i) { return static_cast<unsigned char>(bytes[i]); };
    while (at + 2 <= bytes.size()) {
        const int opcode = byte(at) & 0x0f;
        const bool fin = (byte(at) & 0x80) != 0;
        std::uint64_t length = byte(at + 1) & 0x7f;
        std::size_t header = 2;
        const std::size_t extra = length == 126 ? 2 : length == 127 ? 8 : 0;
        if (at + header + extra > bytes.size()) break;
        if (extra > 0) {
            length = 0;
            for (std::size_t i = 0; i < extra; ++i) length = (length << 8) | byte(at + 2 + i);
            header += extra;
        }
        if (at + header + length > bytes.size()) break;
        const std::string payload = bytes.substr(at + header, length);
        at += header + length;
        if (opcode == 8) {
            out.closeCode = payload.size() < 2 ? 1005
                                               : (static_cast<unsigned char>(payload[0]) << 8) |
                                                     static_cast<unsigned char>(payload[1]);
            break;
        }
        if (opcode == 1 || opcode == 0) {
            message += payload;
            if (fin) out.texts.push_back(std::exchange(message, {}));
        }
    }
    return out;
}

// Builds an upgrade request for /ws with a fixed key; extraHeaders must end each header with CRLF,
// since the final CRLF only closes the head.
std::string upgradeRequest(const std::string& host, const std::string& extraHeaders) {
    return "GET /ws HTTP/1.1\r\nHost: " + host +
           "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
           "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n" +
           extraHeaders + "\r\n";
}

}  // namespace trevanik::webserver::testing
