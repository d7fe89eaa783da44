/*
 * Starts a child with posix_spawnp in a session of its own, with standard input from /dev/null,
 * output and error appended to the log, and descriptors from 3 up closed. Its environment is the
 * parent's, minus the unset names, with the set entries replacing or adding. A pidfd opened right
 * after spawning lets waitExit wait with a time limit. The child is reaped once and its code
 * cached in exit_; after that, signal does nothing and the destructor does not reap again.
 */
#include "tests/e2e/process.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstring>

#include "platform/linux/process/spawn_helpers.h"

// The parent's environment, read by childEnvironment.
extern char** environ;

namespace trevanik::e2e {

namespace {

Error errnoError(const std::string& what, int err) {
    return Error(what + ": " + std::strerror(err));
}

// Parent PATH=/x and DISPLAY=:0 with setEnv {"DISPLAY=:99"} give PATH=/x followed by DISPLAY=:99;
// set entries are appended in their given order.
std::vector<std::string> childEnvironment(const ProcessSpec& spec) {
    auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> env;
    for (char** e = environ; *e; ++e) {
        std::string entry(*e);
        std::string name = nameOf(entry);
        bool dropped =
            std::find(spec.unsetEnv.begin(), spec.unsetEnv.end(), name) != spec.unsetEnv.end();
        bool replaced = std::any_of(spec.setEnv.begin(), spec.setEnv.end(),
                                    [&](const std::string& s) { return nameOf(s) == name; });
        if (!dropped && !replaced) env.push_back(entry);
    }
    env.insert(env.end(), spec.setEnv.begin(), spec.setEnv.end());
    return env;
}

// The pointers point into texts, which must outlive them and not change size; the final null ends
// the list as exec requires.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// Shell-style codes: a child killed by SIGKILL (9) gives 137; anything else gives -1.
int decodeStatus(int status) {
    if (WIFEXITED(status)) return WEXITSTATUS(status);
    if (WIFSIGNALED(status)) return 128 + WTERMSIG(status);
    return -1;
}

}  // namespace

Result<std::unique_ptr<Process>> Process::start(const ProcessSpec& spec) {
    if (spec.argv.empty()) return Error("no program to start");
    platform::process::SpawnSetup setup;
    // File actions run in order, so descriptor 1 is opened before it is copied onto 2, and
    // closefrom spares 0 to 2.
    posix_spawn_file_actions_addopen(&setup.actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&setup.actions, 1, spec.log.c_str(),
                                     O_WRONLY | O_CREAT | O_APPEND, 0644);
    posix_spawn_file_actions_adddup2(&setup.actions, 1, 2);
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    if (!spec.cwd.empty()) posix_spawn_file_actions_addchdir_np(&setup.actions, spec.cwd.c_str());
    // A session of its own: the rig signals the whole group, and a terminal's signals never
    // reach it.
    sigset_t none;
    // With an empty mask and every signal reset to default, the child inherits none of the rig's
    // blocked or ignored signals.
    sigemptyset(&none);
    posix_spawnattr_setsigmask(&setup.attr, &none);
    sigset_t defaults;
    sigfillset(&defaults);
    posix_spawnattr_setsigdefault(&setup.attr, &defaults);
    // With SETSID the child leads a new group whose id equals pid, which is why kill(-pid) reaches
    // the whole group.
    posix_spawnattr_setflags(&setup.attr,
                             POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

    // Copies, because pointers needs mutable char* into strings that live through the spawn call.
    std::vector<std::string> args = spec.argv;
    std::vector<std::string> env = childEnvironment(spec);
    auto argp = pointers(args);
    auto envp = pointers(env);
    pid_t pid = -1;
    int rc =
        posix_spawnp(&pid, args[0].c_str(), &setup.actions, &setup.attr, argp.data(), envp.data());
    // posix_spawnp returns the error number itself rather than setting errno.
    if (rc != 0) return errnoError("failed to start " + args[0], rc);
    // If no pidfd can be had, the child is killed and reaped here so that it does not linger
    // without an owner.
    int pidfd = static_cast<int>(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        int err = errno;
        ::kill(-pid, SIGKILL);
        ::waitpid(pid, nullptr, 0);
        return errnoError("pidfd_open", err);
    }
    return std::unique_ptr<Process>(new Process(pid, pidfd, spec.log));
}

Process::Process(pid_t pid, int pidfd, std::filesystem::path log)
    : pid_(pid), pidfd_(pidfd), log_(std::move(log)) {}

Process::~Process() {
    // Children of the program (and the program itself, when it still runs) go with the group.
    ::kill(-pid_, SIGKILL);
    // Skipped when waitExit already reaped the child, since a second waitpid on it would fail.
    if (!exit_) {
        int status = 0;
        while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
        }
    }
    ::close(pidfd_);
}

void Process::signal(int signo) const {
    // Once reaped, the group id may belong to another process, so no signal is sent.
    if (!exit_) ::kill(-pid_, signo);
}

std::optional<int> Process::waitExit(std::chrono::milliseconds limit) {
    if (exit_) return exit_;
    // waitPidfd gives false when the limit passes before the child ends.
    if (!platform::process::waitPidfd(pidfd_, limit)) return std::nullopt;
    // It has ended, so collecting it does not wait.
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    exit_ = decodeStatus(status);
    return exit_;
}

bool Process::running() {
    // A zero limit turns waitExit into a poll.
    return !waitExit(std::chrono::milliseconds(0)).has_value();
}

int Process::stop(std::chrono::milliseconds grace) {
    signal(SIGINT);
    if (auto code = waitExit(grace)) return *code;
    signal(SIGKILL);
    // After SIGKILL, up to 10 s more; -1 if the child still has not been collected.
    return waitExit(std::chrono::seconds(10)).value_or(-1);
}

}  // namespace trevanik::e2e
