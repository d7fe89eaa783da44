/*
 * Drives loopback clients over raw sockets: WebSockets that count text messages, keep-alive HTTP
 * clients and connect-upgrade-close cycles. The WebSockets live in the file-wide clients list, so
 * openWebSockets, receiveOnEach and closeWebSockets are meant to be called in that order.
 * Handshakes and sends block, while the receiving loops make the sockets non-blocking, wait on
 * epoll and drain each ready socket until recv stops returning data. Frames are parsed only as far
 * as their length and opcode.
 */
#include "bench/webserver/load_client.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdlib>
#include <cstring>
#include <string>
#include <vector>

namespace bench {

namespace {

using Clock = std::chrono::steady_clock;

// Returns -1, with the socket closed, when the socket or the connection fails; TCP_NODELAY turns
// off Nagle's algorithm so small requests and frames leave at once.
int connectTo(unsigned short port) {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
        ::close(fd);
        return -1;
    }
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    return fd;
}

// Loops because send may take only part of the bytes; MSG_NOSIGNAL turns a vanished peer into a
// false return instead of a SIGPIPE, and an EAGAIN on a non-blocking socket also ends it with
// false.
bool sendAll(int fd, const std::string& bytes) {
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        ssize_t n = ::send(fd, bytes.data() + sent, bytes.size() - sent, MSG_NOSIGNAL);
        if (n <= 0) return false;
        sent += static_cast<std::size_t>(n);
    }
    return true;
}

// Blocking read until the header block has arrived; what follows it is left in `rest`.
bool readHeader(int fd, std::string& header, std::string& rest) {
    std::string got;
    char buf[4096];
    for (;;) {
        // The whole buffer is searched each round, since the terminator may straddle two reads.
        auto end = got.find("\r\n\r\n");
        if (end != std::string::npos) {
            header = got.substr(0, end + 4);
            rest = got.substr(end + 4);
            return true;
        }
        pollfd p{fd, POLLIN, 0};
        // Gives up after 10 s without data, or when the peer closes.
        if (::poll(&p, 1, 10000) <= 0) return false;
        ssize_t n = ::recv(fd, buf, sizeof buf, 0);
        if (n <= 0) return false;
        got.append(buf, static_cast<std::size_t>(n));
    }
}

// An upgraded connection; false when the server did not switch protocols.
int openWebSocket(unsigned short port, std::string& rest) {
    int fd = connectTo(port);
    if (fd < 0) return -1;
    const std::string request =
        "GET /ws HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(port) +
        "\r\nConnection: Upgrade\r\nUpgrade: websocket\r\nSec-WebSocket-Version: 13\r\n"
        "Sec-WebSocket-Key: dGhlIHNhbXBsZSBub25jZQ==\r\n\r\n";
    std::string header;
    // Only the status line is checked; bytes after the header, possibly the first frames, go back
    // in rest.
    if (!sendAll(fd, request) || !readHeader(fd, header, rest) ||
        header.compare(0, 12, "HTTP/1.1 101") != 0) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Client frames are masked; a zero mask leaves the payload as it is.
std::string maskedFrame(unsigned char opcode, const std::string& payload) {
    std::string f;
    f += static_cast<char>(0x80 | opcode);
    f += static_cast<char>(0x80 | payload.size());  // control frames only: under 126 bytes
    f.append(4, '\0');
    return f + payload;
}

// Bytes received but not yet parsed, and text messages counted beyond those receiveOnEach has
// already used up.
struct WsClient {
    int fd = -1;
    std::string in;
    int received = 0;
};

std::vector<WsClient> clients;

// Takes every complete frame out of c.in: counts text messages and answers pings.
void consumeFrames(WsClient& c) {
    std::size_t pos = 0;
    for (;;) {
        // An incomplete frame stops the loop and stays in c.in for the next read.
        if (c.in.size() - pos < 2) break;
        const auto* b = reinterpret_cast<const unsigned char*>(c.in.data() + pos);
        const unsigned opcode = b[0] & 0x0f;
        // The mask bit is dropped since server frames carry no mask key; 126 or 127 means a 2- or
        // 8-byte big-endian length follows, e.g. 126 then 0x01 0x00 gives len 256 and head 4.
        std::uint64_t len = b[1] & 0x7f;
        std::size_t head = 2;
        if (len == 126) {
            if (c.in.size() - pos < 4) break;
            len = (std::uint64_t{b[2]} << 8) | b[3];
            head = 4;
        } else if (len == 127) {
            if (c.in.size() - pos < 10) break;
            len = 0;
            for (int i = 0; i < 8; ++i) len = (len << 8) | b[2 + i];
            head = 10;
        }
        if (c.in.size() - pos < head + len) break;
        // Only text frames count; binary, continuation and close frames are passed over.
        if (opcode == 1) ++c.received;
        if (opcode == 9) sendAll(c.fd, maskedFrame(0xA, c.in.substr(pos + head, len)));
        pos += head + len;
    }
    // Erasing once after the loop keeps the offsets valid while frames are walked.
    c.in.erase(0, pos);
}

}  // namespace

bool openWebSockets(unsigned short port, int n) {
    for (int i = 0; i < n; ++i) {
        WsClient c;
        c.fd = openWebSocket(port, c.in);
        if (c.fd < 0) return false;
        ::fcntl(c.fd, F_SETFL, O_NONBLOCK);
        clients.push_back(std::move(c));
    }
    return true;
}

bool receiveOnEach(int each, std::chrono::milliseconds timeout) {
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    for (std::size_t i = 0; i < clients.size(); ++i) {
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, clients[i].fd, &ev);
        consumeFrames(clients[i]);  // bytes that came with the handshake
    }
    std::size_t done = 0;
    for (auto& c : clients) done += c.received >= each;
    const auto end = Clock::now() + timeout;
    std::vector<epoll_event> events(256);
    char buf[65536];
    while (done < clients.size() && Clock::now() < end) {
        int n = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 100);
        for (int k = 0; k < n; ++k) {
            WsClient& c = clients[events[k].data.u64];
            // Keeps a client that was already done from being counted twice.
            const bool before = c.received >= each;
            for (ssize_t got; (got = ::recv(c.fd, buf, sizeof buf, 0)) > 0;) {
                c.in.append(buf, static_cast<std::size_t>(got));
            }
            consumeFrames(c);
            if (!before && c.received >= each) ++done;
        }
    }
    ::close(ep);
    // Subtracting instead of resetting carries surplus into the next call: with each = 5, a client
    // that got 7 starts the next round at 2.
    for (auto& c : clients) c.received -= each;
    return done == clients.size();
}

void closeWebSockets() {
    for (auto& c : clients) {
        ::fcntl(c.fd, F_SETFL, 0);
        sendAll(c.fd, maskedFrame(0x8, std::string("\x03\xe8", 2)));
        ::close(c.fd);
    }
    clients.clear();
}

HttpFigures keepAliveRequests(unsigned short port, int n, const char* path,
                              std::chrono::milliseconds duration) {
    struct Conn {
        int fd = -1;
        std::string in;
    };
    const std::string request = std::string("GET ") + path + " HTTP/1.1\r\nHost: 127.0.0.1\r\n\r\n";
    HttpFigures figures;
    std::vector<Conn> conns(static_cast<std::size_t>(n));
    int ep = ::epoll_create1(EPOLL_CLOEXEC);
    for (std::size_t i = 0; i < conns.size(); ++i) {
        conns[i].fd = connectTo(port);
        // A connection that fails here is only counted as an error and never added to epoll.
        if (conns[i].fd < 0 || !sendAll(conns[i].fd, request)) {
            ++figures.errors;
            continue;
        }
        ::fcntl(conns[i].fd, F_SETFL, O_NONBLOCK);
        epoll_event ev{};
        ev.events = EPOLLIN;
        ev.data.u64 = i;
        ::epoll_ctl(ep, EPOLL_CTL_ADD, conns[i].fd, &ev);
    }
    const auto end = Clock::now() + duration;
    std::vector<epoll_event> events(256);
    char buf[65536];
    while (Clock::now() < end) {
        int ready = ::epoll_wait(ep, events.data(), static_cast<int>(events.size()), 50);
        for (int k = 0; k < ready; ++k) {
            Conn& c = conns[events[k].data.u64];
            ssize_t got = 0;
            while ((got = ::recv(c.fd, buf, sizeof buf, 0)) > 0) {
                c.in.append(buf, static_cast<std::size_t>(got));
            }
            if (got == 0) {  // the server ended the connection
                ++figures.errors;
                ::epoll_ctl(ep, EPOLL_CTL_DEL, c.fd, nullptr);
                continue;
            }
            for (;;) {
                auto head = c.in.find("\r\n\r\n");
                if (head == std::string::npos) break;
                // The 16 skips the text "Content-Length: "; a length found past this answer's
                // header is ignored and the body taken as empty.
                auto cl = c.in.find("Content-Length: ");
                std::size_t length =
                    cl < head ? std::strtoul(c.in.c_str() + cl + 16, nullptr, 10) : 0;
                // Waits for the whole body: with the header ending at offset 100 and
                // Content-Length 50, c.in needs 154 bytes.
                if (c.in.size() < head + 4 + length) break;
                // A complete answer whose status is not 200 counts as an error instead of a
                // request.
                figures.requests += c.in.compare(0, 12, "HTTP/1.1 200") == 0;
                figures.errors += c.in.compare(0, 12, "HTTP/1.1 200") != 0;
                c.in.erase(0, head + 4 + length);
                if (Clock::now() < end && !sendAll(c.fd, request)) ++figures.errors;
            }
        }
    }
    for (auto& c : conns) {
        if (c.fd >= 0) ::close(c.fd);
    }
    ::close(ep);
    return figures;
}

bool connectCycles(unsigned short port, int cycles, const std::function<void(int)>& progress) {
    for (int i = 1; i <= cycles; ++i) {
        std::string rest;
        int fd = openWebSocket(port, rest);
        if (fd < 0) return false;
        // Bytes that came with the upgrade answer are ignored; the client starts the closing
        // handshake.
        sendAll(fd, maskedFrame(0x8, std::string("\x03\xe8", 2)));
        // Until the server has closed too, so that the cycles do not pile up.
        char buf[4096];
        pollfd p{fd, POLLIN, 0};
        // Stops on the server's close, an error, or 5 s without data.
        while (::poll(&p, 1, 5000) > 0 && ::recv(fd, buf, sizeof buf, 0) > 0) {
        }
        ::close(fd);
        progress(i);
    }
    return true;
}

}  // namespace bench
