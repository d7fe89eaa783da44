#include "platform/linux/signals/signals.h"

#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <sys/signalfd.h>
#include <unistd.h>

#include <cerrno>
#include <csignal>
#include <cstdint>

namespace platform::signals {

namespace {

// A hang-up that the program was started to ignore (nohup) stays ignored: whoever started it so
// wants it to outlive its terminal. An ignored interrupt is taken all the same: a shell starts its
// background jobs so, and `kill -INT` must still stop them.
bool hangUpIgnored() {
    struct sigaction current {};
    return ::sigaction(SIGHUP, nullptr, &current) == 0 && (current.sa_flags & SA_SIGINFO) == 0 &&
           current.sa_handler == SIG_IGN;
}

sigset_t shutdownSet() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGINT);
    sigaddset(&set, SIGTERM);
    if (!hangUpIgnored()) sigaddset(&set, SIGHUP);
    return set;
}

}  // namespace

bool blockShutdownSignals() {
    sigset_t set = shutdownSet();
    // Blocked signals stay queued even when the parent left them ignored (a background job).
    return pthread_sigmask(SIG_BLOCK, &set, nullptr) == 0;
}

void unblockShutdownSignals() {
    sigset_t set = shutdownSet();
    pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

std::string signalName(int signo) {
    switch (signo) {
        case SIGINT: return "interrupt";
        case SIGTERM: return "terminated";
        case SIGHUP: return "hangup";
        default: return "signal " + std::to_string(signo);
    }
}

SignalWatcher::SignalWatcher(Handler onFirstSignal) : onFirstSignal_(std::move(onFirstSignal)) {
    sigset_t set = shutdownSet();
    signalFd_ = ::signalfd(-1, &set, SFD_CLOEXEC);
    wakeFd_ = ::eventfd(0, EFD_CLOEXEC);
    if (ok()) thread_ = std::thread([this] { loop(); });
}

SignalWatcher::~SignalWatcher() {
    if (thread_.joinable()) {
        std::uint64_t one = 1;
        while (::write(wakeFd_, &one, sizeof one) < 0 && errno == EINTR) {
        }
        thread_.join();
    }
    if (signalFd_ >= 0) ::close(signalFd_);
    if (wakeFd_ >= 0) ::close(wakeFd_);
}

void SignalWatcher::loop() {
    bool first = true;
    for (;;) {
        pollfd fds[2] = {{signalFd_, POLLIN, 0}, {wakeFd_, POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            return;
        }
        if (fds[1].revents != 0) return;
        signalfd_siginfo info{};
        ssize_t n = ::read(signalFd_, &info, sizeof info);
        if (n != static_cast<ssize_t>(sizeof info)) continue;
        if (!first) continue;
        first = false;
        try {
            if (onFirstSignal_) onFirstSignal_(static_cast<int>(info.ssi_signo));
        } catch (...) {
            // The handler only cancels and prints; nothing of it may end this thread early.
        }
    }
}

}  // namespace platform::signals
