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

// Only what a signal handler may touch: the pipe's write end, -1 once the watcher has gone, and
// the count of handlers that may be writing to it, so that it is closed only once none is.
std::atomic<int> wakeFd{-1};
std::atomic<int> handlersWaking{0};

void wake(char byte) {
    const int savedErrno = errno;
    handlersWaking.fetch_add(1);
    const int fd = wakeFd.load();
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t ignored = ::write(fd, &byte, 1);
    }
    handlersWaking.fetch_sub(1);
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
    // A handler never waits for the watcher: a full pipe holds news enough.
    ::fcntl(fds[1], F_SETFL, O_NONBLOCK);
    wakeFd.store(fds[1]);
    thread_ = std::thread([this] { watch(); });
    installHandler(SIGINT, signalHandler);
    installHandler(SIGTERM, signalHandler);
    // The program that started this one may have it sent when it ends, however it ends.
    installHandler(SIGHUP, hangUpHandler);
}

InterruptWatcher::~InterruptWatcher() {
    // The handlers stay, doing nothing from now on: the process is ending, and a signal that
    // comes again now must not end it by the signal, with another exit status.
    const int fd = wakeFd.exchange(-1);
    while (handlersWaking.load() != 0) std::this_thread::yield();
    // The watcher then reads the pipe's end.
    if (fd >= 0) ::close(fd);
    if (thread_.joinable()) thread_.join();
    if (readFd_ >= 0) ::close(readFd_);
}

void InterruptWatcher::watch() {
    for (;;) {
        char byte = 0;
        const ssize_t got = ::read(readFd_, &byte, 1);
        if (got < 0 && errno == EINTR) continue;
        if (got <= 0) return;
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
