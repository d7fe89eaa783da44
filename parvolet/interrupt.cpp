#include "parvolet/interrupt.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

#include "parvolet/console_log.h"

namespace parvolet {

std::atomic<bool> interrupted{false};

namespace {

constexpr char signalByte = 's';
constexpr char hangUpByte = 'h';
constexpr char stopByte = 'q';

// Only what a signal handler may touch: the pipe's write end.
std::atomic<int> wakeFd{-1};

void wake(char byte) {
    const int savedErrno = errno;
    const int fd = wakeFd.load();
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t ignored = ::write(fd, &byte, 1);
    }
    errno = savedErrno;
}

void signalHandler(int) {
    wake(signalByte);
}

void hangUpHandler(int) {
    wake(hangUpByte);
}

void installHandler(int signalNumber, void (*handler)(int)) {
    struct sigaction action {};
    action.sa_handler = handler;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(signalNumber, &action, nullptr);
}

}  // namespace

InterruptWatcher::InterruptWatcher() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        ConsoleLog::error("Failed to create the interrupt pipe");
        return;
    }
    readFd_ = fds[0];
    wakeFd.store(fds[1]);
    thread_ = std::thread([this] { watch(); });
    installHandler(SIGINT, signalHandler);
    installHandler(SIGTERM, signalHandler);
    // The program that started this one may have it sent when it ends, however it ends.
    installHandler(SIGHUP, hangUpHandler);
}

InterruptWatcher::~InterruptWatcher() {
    installHandler(SIGINT, SIG_DFL);
    installHandler(SIGTERM, SIG_DFL);
    installHandler(SIGHUP, SIG_DFL);
    const int fd = wakeFd.exchange(-1);
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t ignored = ::write(fd, &stopByte, 1);
    }
    if (thread_.joinable()) thread_.join();
    if (fd >= 0) ::close(fd);
    if (readFd_ >= 0) ::close(readFd_);
}

void InterruptWatcher::watch() {
    for (;;) {
        char byte = 0;
        const ssize_t got = ::read(readFd_, &byte, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0 || byte == stopByte) return;
        // Every signal after the first is the same news again: a parent that ends sends its
        // hang-up once for each of its threads, `timeout` signals the run and then its group, and
        // an operator presses Ctrl+C twice. Ending at once then would leave the browser's folders.
        if (interrupted.load()) continue;
        ConsoleLog::info("");
        ConsoleLog::info(byte == hangUpByte
                             ? "Hang-up signal received (the parent has gone), shutting down "
                               "gracefully..."
                             : "Interrupt signal received (Ctrl+C), shutting down gracefully...");
        interrupted.store(true);
    }
}

}  // namespace parvolet
