#include "platform/linux/process/process.h"

#include <dirent.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/eventfd.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/os_error.h"
#include "platform/linux/process/launch.h"
#include "platform/linux/process/spawn_helpers.h"

namespace platform::process {

namespace {

void closeFd(int& fd) {
    if (fd >= 0) ::close(fd);
    fd = -1;
}

}  // namespace

std::unique_ptr<Child> Child::start(const std::string& program,
                                    const std::vector<std::string>& args, OutputSink sink,
                                    std::string& error, const StartOptions& options) {
    int errPipe[2];
    if (::pipe2(errPipe, O_CLOEXEC) != 0) {
        error = trevanik::osError("pipe", errno).text();
        return nullptr;
    }
    // Wakes the copier once the child is collected.
    int wakeFd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
    if (wakeFd < 0) {
        error = trevanik::osError("eventfd", errno).text();
        ::close(errPipe[0]);
        ::close(errPipe[1]);
        return nullptr;
    }
    LaunchPlan plan;
    plan.program = program;
    plan.argv.reserve(args.size() + 1);
    plan.argv.push_back(program);
    plan.argv.insert(plan.argv.end(), args.begin(), args.end());
    plan.environment = environmentWith(options.environment);
    plan.errorOutput = errPipe[1];
    plan.descriptors = options.descriptors;
    plan.parentDeathSignal = options.parentDeathSignal;
    const pid_t pid = launch(plan, error);
    ::close(errPipe[1]);
    if (pid < 0) {
        ::close(errPipe[0]);
        ::close(wakeFd);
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
        error = trevanik::osError("pidfd_open", err).text();
        return nullptr;
    }
    ::fcntl(errPipe[0], F_SETFL, O_NONBLOCK);
    return std::unique_ptr<Child>(
        new Child(pid, pidfd, errPipe[0], wakeFd, std::move(sink), options.onExit));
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
        error = trevanik::osError("kill", errno).text();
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
    // Members of the group that have become this process's children go too. For a subreaper that
    // is every one: each is handed on to it before its own parent can be collected.
    for (;;) {
        if (::waitpid(-pid_, nullptr, 0) < 0 && errno != EINTR) break;
    }
    collected_ = true;
    std::uint64_t one = 1;
    [[maybe_unused]] ssize_t n = ::write(wakeFd_, &one, sizeof one);
    if (copier_.joinable()) copier_.join();
    closeFd(errFd_);
    closeFd(wakeFd_);
}

bool becomeSubreaper() {
    return ::prctl(PR_SET_CHILD_SUBREAPER, 1) == 0;
}

void collectAdoptedChildren() {
    // Each thread lists the children it has; nothing else collects them meanwhile, so a number
    // listed stays this process's child until it is collected here.
    std::vector<pid_t> children;
    if (DIR* tasks = ::opendir("/proc/self/task")) {
        while (const dirent* task = ::readdir(tasks)) {
            if (task->d_name[0] == '.') continue;
            std::ifstream list(std::string("/proc/self/task/") + task->d_name + "/children");
            for (pid_t pid = 0; list >> pid;) children.push_back(pid);
        }
        ::closedir(tasks);
    }
    for (const pid_t pid : children) {
        ::kill(pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
    }
}

struct OutputTail::State {
    static constexpr size_t limit = 4096;
    std::mutex mutex;
    std::string text;
};

OutputTail::OutputTail() : state(std::make_shared<State>()) {}

OutputSink OutputTail::sink() const {
    return [state = state](std::string_view bytes) {
        std::lock_guard lock(state->mutex);
        state->text.append(bytes);
        if (state->text.size() > State::limit) {
            state->text.erase(0, state->text.size() - State::limit);
        }
    };
}

std::string OutputTail::lastLine() const {
    std::string text;
    {
        std::lock_guard lock(state->mutex);
        text = state->text;
    }
    while (!text.empty() && (text.back() == '\n' || text.back() == ' ')) text.pop_back();
    if (const auto newline = text.rfind('\n'); newline != std::string::npos)
        text.erase(0, newline + 1);
    return text;
}

}  // namespace platform::process
