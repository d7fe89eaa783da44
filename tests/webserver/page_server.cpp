/*
 * Serves two fixed HTML pages on loopback from a thread of its own. The constructor listens on a
 * port the system picks and starts serve(), which accepts one connection at a time, reads its
 * request, answers with one page and closes it. The destructor sets stop_, joins the thread and
 * only then closes the listening socket.
 */
#include "tests/webserver/page_server.h"

#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fmt/format.h>

namespace trevanik::webserver::testing {

namespace {

// A page that paints once and never changes, and one redrawn every animation frame.
const char* const kStillPage =
    "<!doctype html><title>still</title><body><h1>Nothing moves here</h1>";
const char* const kMovingPage =
    "<!doctype html><title>moving</title><body style=\"margin:0;overflow:hidden\">"
    "<canvas id=\"c\" width=\"1280\" height=\"720\"></canvas><script>"
    "const c=document.getElementById('c').getContext('2d');let f=0;(function draw(){f+=1;"
    "c.fillStyle='hsl('+(f%360)+',70%,50%)';c.fillRect(0,0,1280,720);c.fillStyle='#000';"
    "c.font='160px sans-serif';c.fillText(String(f),80,400);requestAnimationFrame(draw);})();"
    "</script>";

}  // namespace

PageServer::PageServer() {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    // sin_port stays 0, so bind takes a free port and getsockname reads back which one; on any
    // failure port_ stays 0 and no thread starts.
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
        ::listen(fd_, 64) != 0 || ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
        return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
}

PageServer::~PageServer() {
    // serve() sees stop_ within one 100 ms poll, or after the connection in hand is answered, so
    // the join waits no longer than that.
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
}

std::string PageServer::url(const std::string& page) const {
    return fmt::format("http://127.0.0.1:{}/{}", port_, page);
}

void PageServer::serve() {
    while (!stop_) {
        pollfd p{fd_, POLLIN, 0};
        if (::poll(&p, 1, 100) <= 0) continue;
        const int conn = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (conn < 0) continue;
        std::string request;
        char buf[4096];
        // Reading stops at the header's blank line, at 64 KiB, after 2 s of silence or at the
        // peer's end; whatever arrived is answered anyway.
        while (request.find("\r\n\r\n") == std::string::npos && request.size() < 65536) {
            pollfd r{conn, POLLIN, 0};
            if (::poll(&r, 1, 2000) <= 0) break;
            const ssize_t n = ::read(conn, buf, sizeof buf);
            if (n <= 0) break;
            request.append(buf, static_cast<std::size_t>(n));
        }
        // Only a request line that starts "GET /moving" gets the redrawn page; every other
        // request, even an empty one, gets the still page.
        const bool moving = request.rfind("GET /moving", 0) == 0;
        const std::string body = moving ? kMovingPage : kStillPage;
        const std::string answer = fmt::format(
            "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: {}\r\n"
            "Connection: close\r\n\r\n{}",
            body.size(), body);
        [[maybe_unused]] ssize_t n = ::write(conn, answer.data(), answer.size());
        ::close(conn);
    }
}

}  // namespace trevanik::webserver::testing
