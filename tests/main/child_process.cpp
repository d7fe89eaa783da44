/*
 * Starts a program with its standard output and error sent into pipes, then gathers what it
 * writes. pump waits on both read ends, appends what arrives to out_ and err_, and closes each end
 * once it ends; waitForLine and finish call pump in a loop until a line shows up or both streams
 * end, and finish then collects the child's exit. The destructor kills and collects a child that
 * finish has not collected. freePort asks the kernel for an unused TCP port.
 */
#include "tests/main/child_process.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <stdexcept>

extern char** environ;

namespace trevanik::testing {

using Clock = std::chrono::steady_clock;

ChildProcess::ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                           bool ignoreInterrupt) {
    int outPipe[2], errPipe[2];
    // O_CLOEXEC keeps the pipe ends out of the child; the dup2 actions give it its own copies on
    // descriptors 1 and 2, which do not carry the flag.
    if (::pipe2(outPipe, O_CLOEXEC) != 0 || ::pipe2(errPipe, O_CLOEXEC) != 0) {
        throw std::runtime_error("pipe failed");
    }
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, outPipe[1], STDOUT_FILENO);
    posix_spawn_file_actions_adddup2(&actions, errPipe[1], STDERR_FILENO);
    posix_spawn_file_actions_addchdir_np(&actions, cwd.c_str());
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    sigset_t none, defaults;
    sigemptyset(&none);
    sigemptyset(&defaults);
    sigaddset(&defaults, SIGTERM);
    if (!ignoreInterrupt) sigaddset(&defaults, SIGINT);
    // An empty mask and default handling of SIGTERM (and of SIGINT unless it is ignored) keep the
    // child from taking on the test's blocked or ignored signals.
    posix_spawnattr_setsigmask(&attr, &none);
    posix_spawnattr_setsigdefault(&attr, &defaults);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    struct sigaction previous {};
    struct sigaction ignore {};
    ignore.sa_handler = SIG_IGN;
    // An ignored signal stays ignored across exec, so ignoring SIGINT here just around the spawn
    // hands that to the child; the previous handler comes back right after.
    if (ignoreInterrupt) ::sigaction(SIGINT, &ignore, &previous);
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    // args[0] is used as a path as it stands; posix_spawn does not search PATH.
    int rc = posix_spawn(&pid_, args[0], &actions, &attr, args.data(), environ);
    if (ignoreInterrupt) ::sigaction(SIGINT, &previous, nullptr);

    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    ::close(outPipe[1]);
    ::close(errPipe[1]);
    // With the parent's write ends closed, a read returns 0 once the child and anything it started
    // have closed their copies.
    outFd_ = outPipe[0];
    errFd_ = errPipe[0];
    if (rc != 0) throw std::runtime_error("posix_spawn failed");
}

ChildProcess::~ChildProcess() {
    if (pid_ > 0) {
        ::kill(pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    if (outFd_ >= 0) ::close(outFd_);
    if (errFd_ >= 0) ::close(errFd_);
}

bool ChildProcess::pump(Clock::time_point deadline) {
    pollfd fds[2];
    nfds_t n = 0;
    if (outFd_ >= 0) fds[n++] = {outFd_, POLLIN, 0};
    if (errFd_ >= 0) fds[n++] = {errFd_, POLLIN, 0};
    if (n == 0) return false;
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // A deadline already past becomes a timeout of 0, so poll only checks what is ready.
    int rc = ::poll(fds, n, static_cast<int>(std::max<long>(0, left.count())));
    // A timeout returns false while streams are still open; an interrupted poll counts as
    // progress.
    if (rc <= 0) return rc < 0 && errno == EINTR;
    for (nfds_t i = 0; i < n; ++i) {
        if (fds[i].revents == 0) continue;
        bool isOut = fds[i].fd == outFd_;
        char buf[4096];
        // A read of 0 (end of stream) or an error closes that stream for good.
        ssize_t got = ::read(fds[i].fd, buf, sizeof buf);
        if (got > 0) {
            (isOut ? out_ : err_).append(buf, static_cast<std::size_t>(got));
        } else {
            ::close(fds[i].fd);
            (isOut ? outFd_ : errFd_) = -1;
        }
    }
    return true;
}

bool ChildProcess::waitForLine(const std::string& suffix, std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    // With suffix "ready", text "x ready\n" matches anywhere in out_, not only at the end of the
    // last line.
    const std::string needle = suffix + "\n";
    while (out_.find(needle) == std::string::npos) {
        if (Clock::now() >= deadline || !pump(deadline))
            return out_.find(needle) != std::string::npos;
    }
    return true;
}

void ChildProcess::sendSignal(int signo) {
    ::kill(pid_, signo);
}

int ChildProcess::finish(std::chrono::milliseconds limit) {
    auto deadline = Clock::now() + limit;
    while (outFd_ >= 0 || errFd_ >= 0) {
        if (Clock::now() >= deadline) return -1;
        // pump's result is not checked here; only the deadline ends this loop early.
        pump(deadline);
    }
    int status = 0;
    // Both streams ended, so the child has ended or closed them; it cannot linger for long.
    if (::waitpid(pid_, &status, 0) != pid_) return -1;
    pid_ = -1;
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    // A child killed by SIGKILL (9) gives 137.
    return 128 + WTERMSIG(status);
}

int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Port 0 on the zero address lets the kernel choose a free port. On failure 0 is returned.
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0) {
        port = ntohs(addr.sin_port);
    }
    ::close(fd);
    return port;
}

}  // namespace trevanik::testing
