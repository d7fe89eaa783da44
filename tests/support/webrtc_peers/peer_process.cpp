#include "tests/support/webrtc_peers/peer_process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace trevanik::testing {

using Clock = std::chrono::steady_clock;

namespace {

const std::filesystem::path kHere = TREVANIK_WEBRTC_PEERS_DIR;

}  // namespace

namespace {

std::vector<std::string> peerArgv(const PeerOptions& options) {
    std::vector<std::string> argv;
    if (options.kind == PeerKind::Aiortc) {
        // Debian's own interpreter: that is where python3-aiortc is installed.
        argv = {"/usr/bin/python3", (kHere / "aiortc_peer.py").string()};
    } else {
        argv = {"/usr/bin/env", "node", (kHere / "chromium_peer.mjs").string()};
    }
    if (!options.whepUrl.empty()) argv.insert(argv.end(), {"--whep", options.whepUrl});
    if (!options.offerEdit.empty()) argv.insert(argv.end(), {"--offer-edit", options.offerEdit});
    if (options.wrongFingerprint) argv.push_back("--wrong-fingerprint");
    argv.insert(argv.begin(), options.prefix.begin(), options.prefix.end());
    return argv;
}

}  // namespace

PeerProcess::PeerProcess(const PeerOptions& options)
    : PeerProcess(options.kind, peerArgv(options), options.log) {}

std::unique_ptr<PeerProcess> PeerProcess::StunServer(const std::string& host, int port,
                                                     const std::string& mapped) {
    std::vector<std::string> argv = {"/usr/bin/python3", (kHere / "stun_server.py").string(), host,
                                     std::to_string(port)};
    if (!mapped.empty()) argv.insert(argv.end(), {"--mapped", mapped});
    return std::unique_ptr<PeerProcess>(new PeerProcess(PeerKind::Aiortc, argv, {}));
}

PeerProcess::PeerProcess(PeerKind kind, const std::vector<std::string>& argv,
                         const std::filesystem::path& logPath)
    : kind_(kind) {
    int inPipe[2], outPipe[2];
    if (::pipe2(inPipe, O_CLOEXEC) != 0 || ::pipe2(outPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, inPipe[0], STDIN_FILENO);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    std::string log = logPath.empty() ? std::string("/dev/null") : logPath.string();
    posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    // A group of its own: Chromium's helpers go with it.
    posix_spawnattr_setpgroup(&attr, 0);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETPGROUP);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    int rc = posix_spawnp(&pid_, args[0], &actions, &attr, args.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(inPipe[0]);
    ::close(outPipe[1]);
    in_ = inPipe[1];
    out_ = outPipe[0];
    if (rc != 0) throw std::runtime_error("posix_spawn failed");
}

PeerProcess::~PeerProcess() {
    if (in_ >= 0) ::close(in_);
    if (out_ >= 0) ::close(out_);
    if (pid_ > 0) {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
}

std::string PeerProcess::name() const {
    return kind_ == PeerKind::Aiortc ? "aiortc" : "chromium";
}

bool PeerProcess::readMore(Clock::time_point deadline) {
    if (out_ < 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return false;
    pollfd fd{out_, POLLIN, 0};
    int rc = ::poll(&fd, 1, static_cast<int>(left.count()));
    if (rc < 0) return errno == EINTR;
    if (rc == 0) return false;
    char buf[8192];
    ssize_t got = ::read(out_, buf, sizeof buf);
    if (got <= 0) {
        ::close(out_);
        out_ = -1;
        return false;
    }
    buffer_.append(buf, static_cast<std::size_t>(got));
    std::size_t nl;
    while ((nl = buffer_.find('\n')) != std::string::npos) {
        std::string line = buffer_.substr(0, nl);
        buffer_.erase(0, nl + 1);
        auto message = nlohmann::json::parse(line, nullptr, false);
        if (!message.is_discarded() && message.is_object()) messages_.push_back(message);
    }
    return true;
}

std::optional<nlohmann::json> PeerProcess::next(const std::string& type,
                                                std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    for (;;) {
        while (consumed_ < messages_.size()) {
            const auto& m = messages_[consumed_++];
            if (m.value("type", "") == type) return m;
        }
        if (!readMore(deadline) && consumed_ >= messages_.size()) {
            if (Clock::now() >= deadline || out_ < 0) return std::nullopt;
        }
    }
}

std::optional<nlohmann::json> PeerProcess::statsUntil(
    const std::function<bool(const nlohmann::json&)>& accept, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) return std::nullopt;
        auto stats = next("stats", left);
        if (!stats) return std::nullopt;
        if (accept(*stats)) return stats;
    }
}

std::optional<nlohmann::json> PeerProcess::latest(const std::string& type,
                                                  std::chrono::milliseconds wait) {
    auto deadline = Clock::now() + wait;
    while (readMore(deadline)) {
        deadline = Clock::now() + std::chrono::milliseconds(1);  // then only what is there
    }
    consumed_ = messages_.size();
    for (auto it = messages_.rbegin(); it != messages_.rend(); ++it) {
        if (it->value("type", "") == type) return *it;
    }
    return std::nullopt;
}

void PeerProcess::send(const nlohmann::json& message) {
    if (in_ < 0) return;
    std::string line = message.dump() + "\n";
    std::size_t at = 0;
    while (at < line.size()) {
        ssize_t n = ::write(in_, line.data() + at, line.size() - at);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) return;
        at += static_cast<std::size_t>(n);
    }
}

int PeerProcess::finish(std::chrono::milliseconds limit) {
    if (in_ >= 0) {
        ::close(in_);
        in_ = -1;
    }
    auto deadline = Clock::now() + limit;
    while (out_ >= 0 && Clock::now() < deadline) readMore(deadline);
    for (;;) {
        int status = 0;
        pid_t got = ::waitpid(pid_, &status, WNOHANG);
        if (got == pid_) {
            pid_ = -1;
            return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
        }
        if (Clock::now() >= deadline) return -1;
        ::usleep(20000);
    }
}

}  // namespace trevanik::testing
