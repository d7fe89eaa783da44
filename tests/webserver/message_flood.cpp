#include "tests/webserver/message_flood.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdint>

#include "tests/webserver/support.h"

namespace trevanik::webserver::testing {

struct MessageFlood::Client {
    int fd = -1;
    std::size_t sent = 0;  // of the current copy of the frame
    std::string in;        // received and not yet parsed
    bool open = true;
    ~Client() {
        if (fd >= 0) ::close(fd);
    }
};

namespace {

// A blocking connection from `from` whose upgrade has been answered 101; -1 when not.
int openWebSocket(unsigned short port, const std::string& from) {
    const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return -1;
    // Room for about two messages of its own: a crowd whose every socket queued megabytes
    // would put the machine's TCP memory under pressure, and the test would measure that.
    const int sendBuffer = 128 * 1024;
    ::setsockopt(fd, SOL_SOCKET, SO_SNDBUF, &sendBuffer, sizeof sendBuffer);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    const bool bound = ::inet_pton(AF_INET, from.c_str(), &addr.sin_addr) == 1 &&
                       ::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0;
    addr.sin_port = htons(port);
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    const std::string request = upgradeRequest("127.0.0.1:" + std::to_string(port));
    std::string answer;
    if (bound && ::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::send(fd, request.data(), request.size(), MSG_NOSIGNAL) ==
            static_cast<ssize_t>(request.size())) {
        // The answer alone: the server sends nothing more before the first message.
        while (answer.find("\r\n\r\n") == std::string::npos) {
            pollfd p{fd, POLLIN, 0};
            char c[512];
            if (::poll(&p, 1, 5000) <= 0) break;
            const ssize_t n = ::recv(fd, c, sizeof c, 0);
            if (n <= 0) break;
            answer.append(c, static_cast<std::size_t>(n));
        }
    }
    if (answer.rfind("HTTP/1.1 101", 0) != 0) {
        ::close(fd);
        return -1;
    }
    ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
    return fd;
}

// The action of a server message: the text between its first `"action":"` and the next quote.
std::string actionOf(const std::string& message) {
    constexpr std::string_view kKey = R"("action":")";
    const auto start = message.find(kKey);
    if (start == std::string::npos) return "?";
    const auto end = message.find('"', start + kKey.size());
    return message.substr(start + kKey.size(), end - start - kKey.size());
}

}  // namespace

MessageFlood::MessageFlood(unsigned short port, std::vector<std::string> from, int connections,
                           const std::string& message)
    : frame_(clientTextFrame(message)) {
    epoll_ = ::epoll_create1(EPOLL_CLOEXEC);
    wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    for (int i = 0; i < connections; ++i) {
        auto c = std::make_unique<Client>();
        c->fd = openWebSocket(port, from[static_cast<std::size_t>(i) % from.size()]);
        if (c->fd < 0) return;
        clients_.push_back(std::move(c));
    }
    for (const auto& c : clients_) {
        epoll_event ev{};
        ev.events = EPOLLIN | EPOLLOUT;
        ev.data.ptr = c.get();
        ::epoll_ctl(epoll_, EPOLL_CTL_ADD, c->fd, &ev);
    }
    epoll_event ev{};
    ev.events = EPOLLIN;
    ev.data.ptr = nullptr;
    ::epoll_ctl(epoll_, EPOLL_CTL_ADD, wake_, &ev);
    opened_ = true;
}

MessageFlood::~MessageFlood() {
    const std::uint64_t one = 1;
    if (::write(wake_, &one, sizeof one) < 0) {
        // The thread then ends at its next wait; the descriptors close below in any case.
    }
    if (thread_.joinable()) thread_.join();
    clients_.clear();
    ::close(wake_);
    ::close(epoll_);
}

void MessageFlood::start() {
    thread_ = std::thread([this] { run(); });
}

std::map<std::string, std::size_t> MessageFlood::answers() const {
    std::lock_guard lock(mu_);
    return answers_;
}

void MessageFlood::run() {
    std::vector<epoll_event> events(256);
    char buf[64 * 1024];
    for (;;) {
        const int n = ::epoll_wait(epoll_, events.data(), static_cast<int>(events.size()), -1);
        for (int i = 0; i < n; ++i) {
            auto* c = static_cast<Client*>(events[static_cast<std::size_t>(i)].data.ptr);
            if (c == nullptr) return;
            if (!c->open) continue;
            // Whatever has arrived, read and counted by the messages whole in it.
            for (;;) {
                const ssize_t got = ::recv(c->fd, buf, sizeof buf, 0);
                if (got > 0) {
                    c->in.append(buf, static_cast<std::size_t>(got));
                    continue;
                }
                if (got == 0 || (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR)) {
                    c->open = false;
                    ::epoll_ctl(epoll_, EPOLL_CTL_DEL, c->fd, nullptr);
                    std::lock_guard lock(mu_);
                    ++answers_["closed"];
                }
                break;
            }
            if (!c->in.empty()) {
                const ServerFrames frames = parseServerFrames(c->in);
                std::size_t used = 0;
                // The bytes of whole frames go: parse again from what is left.
                for (const std::string& text : frames.texts) {
                    used = c->in.find(text, used) + text.size();
                    std::lock_guard lock(mu_);
                    ++answers_[actionOf(text)];
                }
                if (used > 0) c->in.erase(0, used);
            }
            while (c->open) {
                const ssize_t put =
                    ::send(c->fd, frame_.data() + c->sent, frame_.size() - c->sent, MSG_NOSIGNAL);
                if (put <= 0) break;
                c->sent = (c->sent + static_cast<std::size_t>(put)) % frame_.size();
            }
        }
    }
}

}  // namespace trevanik::webserver::testing
