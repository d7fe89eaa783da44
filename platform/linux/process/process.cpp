#include "platform/linux/process/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/linux/process/spawn_helpers.h"

extern char** environ;

namespace platform::process {

namespace {

std::string errnoText(const std::string& what, int err) {
    std::string reason = std::strerror(err);
    if (!reason.empty()) reason[0] = static_cast<char>(std::tolower(reason[0]));
    return what + ": " + reason;
}

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

std::unique_ptr<Child> Child::start(const std::string& program,
                                    const std::vector<std::string>& args, OutputSink sink,
                                    std::string& error, const std::vector<int>& descriptors,
                                    ExitNotice onExit) {
    // Copies numbered above every target, so that no handed descriptor is overwritten by
    // another before it is moved into place.
    const int firstFree = 3 + static_cast<int>(descriptors.size());
    std::vector<int> handed;
    const auto closeHanded = [&handed] {
        for (int& fd : handed) closeFd(fd);
    };
    for (const int fd : descriptors) {
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, firstFree);
        if (copy < 0) {
            error = errnoText("dup", errno);
            closeHanded();
            return nullptr;
        }
        handed.push_back(copy);
    }
    // Both ends close on exec, so no other child started meanwhile inherits them; the file
    // actions give the write end to this child as its standard error only.
    int errPipe[2];
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        error = errnoText("pipe", errno);
        closeHanded();
        return nullptr;
    }
    // Wakes the copier once the child is collected.
    int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        error = errnoText("eventfd", errno);
        ::close(errPipe[0]);
        ::close(errPipe[1]);
        closeHanded();
        return nullptr;
    }
    SpawnSetup setup;
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_adddup2(&setup.actions, errPipe[1], 2);
    for (size_t i = 0; i < handed.size(); ++i) {
        posix_spawn_file_actions_adddup2(&setup.actions, handed[i], 3 + static_cast<int>(i));
    }
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, firstFree);
    // The caller may have blocked or ignored the terminate request (the program takes its own
    // signals on one thread); the child must start with neither, or it could not be asked to end.
    setOwnGroupAndDefaultSignals(&setup.attr);

    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.push_back(program);
    argv.insert(argv.end(), args.begin(), args.end());
    std::vector<char*> argp;
    for (auto& a : argv) argp.push_back(a.data());
    argp.push_back(nullptr);

    pid_t pid = -1;
    int rc = posix_spawn(&pid, program.c_str(), &setup.actions, &setup.attr, argp.data(), environ);
    ::close(errPipe[1]);
    closeHanded();
    if (rc != 0) {
        ::close(errPipe[0]);
        ::close(wakeFd);
        error = errnoText("exec " + program, rc);
        return nullptr;
    }
    int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        int err = errno;
        ::kill(-pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        ::close(errPipe[0]);
        ::close(wakeFd);
        error = errnoText("pidfd_open", err);
        return nullptr;
    }
    ::fcntl(errPipe[0], F_SETFL, O_NONBLOCK);
    return std::unique_ptr<Child>(
        new Child(pid, pidfd, errPipe[0], wakeFd, std::move(sink), std::move(onExit)));
}

Child::Child(pid_t pid, int pidfd, int errFd, int wakeFd, OutputSink sink, ExitNotice onExit)
    : pid_(pid),
      pidfd_(pidfd),
      errFd_(errFd),
      wakeFd_(wakeFd),
      sink_(std::move(sink)),
      onExit_(std::move(onExit)) {
    copier_ = std::thread([this] { copyOutput(); });
}

Child::~Child() {
    collect();
    closeFd(pidfd_);
}

// Reads what the pipe holds now; false once every writer has closed it (or it failed).
bool Child::drainOutput() {
    char buf[4096];
    for (;;) {
        ssize_t got = ::read(errFd_, buf, sizeof buf);
        if (got > 0) {
            if (sink_) sink_(std::string_view(buf, static_cast<std::size_t>(got)));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        return got < 0 && errno == EAGAIN;
    }
}

void Child::copyOutput() {
    bool errOpen = true;
    bool exitPending = static_cast<bool>(onExit_);
    while (errOpen || exitPending) {
        pollfd fds[3] = {{wakeFd_, POLLIN, 0},
                         {errOpen ? errFd_ : -1, POLLIN, 0},
                         {exitPending ? pidfd_ : -1, POLLIN, 0}};
        int n = ::poll(fds, 3, -1);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return;
        // Once the child is collected, read only what is already in the pipe: a process
        // outside the group could hold the write end open for ever.
        if (fds[0].revents & POLLIN) {
            if (errOpen) drainOutput();
            return;
        }
        if (fds[1].revents) errOpen = drainOutput();
        if (fds[2].revents) {
            // The child has ended, so all it wrote is in the pipe: hand that on before the news.
            if (errOpen) errOpen = drainOutput();
            exitPending = false;
            onExit_();
        }
    }
}

bool Child::signalGroup(int signo, std::string& error) {
    if (collected_) {
        error = "process already collected";
        return false;
    }
    // The child is not collected yet, so its number, and with it the group's, is still its own.
    if (::kill(-pid_, signo) != 0) {
        error = errnoText("kill", errno);
        return false;
    }
    return true;
}

bool Child::waitExit(std::chrono::milliseconds limit) {
    return collected_ || waitPidfd(pidfd_, limit);
}

void Child::collect() {
    if (collected_) return;
    // The child, dead or alive, is not collected yet and so still holds the group's number: no
    // other process can have taken it.
    ::kill(-pid_, SIGKILL);
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    collected_ = true;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
    if (copier_.joinable()) copier_.join();
    closeFd(errFd_);
    closeFd(wakeFd_);
}

}  // namespace platform::process
