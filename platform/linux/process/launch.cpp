#include "platform/linux/process/launch.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/os_error.h"

extern char** environ;

namespace platform::process {

namespace {

// Where the new process gave up before running the program.
enum class Stage : int { Group, ParentDeath, ParentGone, Descriptors, Exec };

struct Failure {
    Stage stage;
    int error;
};

// What the new process needs, in plain memory: between vfork and exec it shares the caller's
// memory and may only make system calls.
struct ChildPlan {
    const char* program;
    char* const* argv;
    char* const* envp;
    int errorOutput;
    const int* descriptors;
    int descriptorCount;
    int firstFree;
    int status;  // the failure goes here; closed by a successful exec
    int parentDeathSignal;
    pid_t parent;
};

// Makes `fd` descriptor `target`, kept open across exec.
bool placeAt(int fd, int target) {
    if (fd == target) return ::fcntl(fd, F_SETFD, 0) == 0;
    return ::dup2(fd, target) == target;
}

[[noreturn]] void fail(const ChildPlan& plan, Stage stage, int error) {
    const Failure failure{stage, error};
    [[maybe_unused]] const ssize_t written = ::write(plan.status, &failure, sizeof failure);
    ::_exit(127);
}

[[noreturn]] void runChild(const ChildPlan& plan) {
    // The caller's handlers must not run here: every signal is blocked until they are gone.
    struct sigaction byDefault {};
    byDefault.sa_handler = SIG_DFL;
    sigemptyset(&byDefault.sa_mask);
    for (int signo = 1; signo < NSIG; ++signo) ::sigaction(signo, &byDefault, nullptr);
    if (::setpgid(0, 0) != 0) fail(plan, Stage::Group, errno);
    if (plan.parentDeathSignal != 0) {
        if (::prctl(PR_SET_PDEATHSIG, plan.parentDeathSignal) != 0) {
            fail(plan, Stage::ParentDeath, errno);
        }
        // The starter may have ended before the signal was asked for, which it then never sends.
        if (::getppid() != plan.parent) fail(plan, Stage::ParentGone, ESRCH);
    }
    // Every source is numbered at or above firstFree, so no placing overwrites another source.
    for (int i = 0; i < plan.descriptorCount; ++i) {
        if (!placeAt(plan.descriptors[i], 3 + i)) fail(plan, Stage::Descriptors, errno);
    }
    if (!placeAt(plan.errorOutput, 2)) fail(plan, Stage::Descriptors, errno);
    const int input = ::open("/dev/null", O_RDONLY | O_CLOEXEC);
    if (input < 0 || !placeAt(input, 0)) fail(plan, Stage::Descriptors, errno);
    const int output = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    if (output < 0 || !placeAt(output, 1)) fail(plan, Stage::Descriptors, errno);
    // The rest closes at exec; the status pipe stays open until then.
    if (::close_range(static_cast<unsigned>(plan.firstFree), ~0U, CLOSE_RANGE_CLOEXEC) != 0) {
        fail(plan, Stage::Descriptors, errno);
    }
    sigset_t none;
    sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(plan.program, plan.argv, plan.envp);
    fail(plan, Stage::Exec, errno);
}

std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> list;
    list.reserve(texts.size() + 1);
    for (auto& text : texts) list.push_back(text.data());
    list.push_back(nullptr);
    return list;
}

std::string_view nameOf(std::string_view entry) {
    return entry.substr(0, entry.find('='));
}

void closeAll(std::vector<int>& fds) {
    for (const int fd : fds) {
        if (fd >= 0) ::close(fd);
    }
    fds.clear();
}

std::string failureText(const std::string& program, const Failure& failure) {
    switch (failure.stage) {
        case Stage::Group: return trevanik::osError("setpgid", failure.error).text();
        case Stage::ParentDeath:
            return trevanik::osError("prctl(PR_SET_PDEATHSIG)", failure.error).text();
        case Stage::ParentGone: return "the starting thread ended before " + program + " ran";
        case Stage::Descriptors:
            return trevanik::osError("descriptors for " + program, failure.error).text();
        case Stage::Exec: break;
    }
    return trevanik::osError("exec " + program, failure.error).text();
}

}  // namespace

std::vector<std::string> environmentWith(const std::vector<std::string>& overrides) {
    std::vector<std::string> entries;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        const std::string_view name = nameOf(*entry);
        bool replaced = false;
        for (const auto& override : overrides) replaced = replaced || nameOf(override) == name;
        if (!replaced) entries.emplace_back(*entry);
    }
    entries.insert(entries.end(), overrides.begin(), overrides.end());
    return entries;
}

pid_t launch(const LaunchPlan& plan, std::string& error) {
    // Copies numbered above every target, so that none is overwritten by another before it is
    // placed; all close on exec, so no child started meanwhile by another thread inherits them.
    const int firstFree = 3 + static_cast<int>(plan.descriptors.size());
    std::vector<int> copies;
    for (const int fd : plan.descriptors) {
        const int copy = ::fcntl(fd, F_DUPFD_CLOEXEC, firstFree);
        if (copy < 0) {
            error = trevanik::osError("dup", errno).text();
            closeAll(copies);
            return -1;
        }
        copies.push_back(copy);
    }
    const int errorOutput = ::fcntl(plan.errorOutput, F_DUPFD_CLOEXEC, firstFree);
    int status[2];
    if (errorOutput < 0 || ::pipe2(status, O_CLOEXEC) != 0) {
        error = trevanik::osError(errorOutput < 0 ? "dup" : "pipe", errno).text();
        if (errorOutput >= 0) ::close(errorOutput);
        closeAll(copies);
        return -1;
    }
    std::vector<std::string> argv = plan.argv;
    std::vector<std::string> environment = plan.environment;
    const auto argp = pointers(argv);
    const auto envp = pointers(environment);
    const ChildPlan childPlan{plan.program.c_str(),
                              argp.data(),
                              envp.data(),
                              errorOutput,
                              copies.data(),
                              static_cast<int>(copies.size()),
                              firstFree,
                              status[1],
                              plan.parentDeathSignal,
                              ::getpid()};

    sigset_t all;
    sigset_t previous;
    sigfillset(&all);
    ::pthread_sigmask(SIG_SETMASK, &all, &previous);
    // The child borrows the caller's memory until its exec, as posix_spawn's does: nothing is
    // copied for a large caller, and the caller waits until the child runs the program.
    const pid_t pid = ::vfork();
    if (pid == 0) runChild(childPlan);
    const int forkError = errno;
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(status[1]);
    ::close(errorOutput);
    closeAll(copies);
    if (pid < 0) {
        ::close(status[0]);
        error = trevanik::osError("fork", forkError).text();
        return -1;
    }
    // Nothing to read once the program runs: exec closed the pipe.
    Failure failure{};
    ssize_t got = 0;
    do {
        got = ::read(status[0], &failure, sizeof failure);
    } while (got < 0 && errno == EINTR);
    const int readError = got < 0 ? errno : EIO;
    ::close(status[0]);
    if (got == 0) return pid;
    const bool reported = got == static_cast<ssize_t>(sizeof failure);
    if (!reported) ::kill(pid, SIGKILL);  // it may run: the pipe said nothing either way
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
    error = reported ? failureText(plan.program, failure)
                     : trevanik::osError("start " + plan.program, readError).text();
    return -1;
}

}  // namespace platform::process
