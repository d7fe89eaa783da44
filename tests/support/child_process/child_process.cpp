/*
 * Starts a test's child program with posix_spawnp and keeps control of it until it is reaped.
 * start wires standard input to a pipe or /dev/null and each output stream to its chosen place,
 * then spawns the child and opens a pidfd for it. The parent keeps only the input pipe's write end
 * and the nonblocking read ends of captured outputs. pump gathers captured output into out_ and
 * err_, and readUntil, waitExit and stop all drive it against a deadline. waitExit records the
 * exit without reaping, so the pid and its group stay reserved until collect, run by the
 * destructor at the latest, kills the group and reaps the child.
 */
#include "tests/support/child_process/child_process.h"

#include <fcntl.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <fstream>
#include <utility>

#include "platform/linux/process/spawn_helpers.h"

extern char** environ;

namespace trevanik::testing {

namespace {

using Clock = std::chrono::steady_clock;

// Builds the text from what, a colon and the system message for err, e.g. "pipe: Too many open
// files".
Error errnoError(const std::string& what, int err) {
    return Error(what + ": " + std::strerror(err));
}

// A descriptor closed however start() leaves.
class OwnedFd {
  public:
    OwnedFd() = default;
    explicit OwnedFd(int fd) : fd_(fd) {}
    ~OwnedFd() { reset(); }
    OwnedFd(const OwnedFd&) = delete;
    OwnedFd& operator=(const OwnedFd&) = delete;
    // A moved-from OwnedFd holds -1, so only the new owner closes the descriptor.
    OwnedFd(OwnedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    OwnedFd& operator=(OwnedFd&& other) noexcept {
        reset();
        fd_ = std::exchange(other.fd_, -1);
        return *this;
    }
    int get() const { return fd_; }
    // Hands the descriptor over without closing it, and the caller owns it from then on.
    int release() { return std::exchange(fd_, -1); }
    void reset() {
        if (fd_ >= 0) ::close(fd_);
        fd_ = -1;
    }

  private:
    int fd_ = -1;
};

struct Pipe {
    OwnedFd read;
    OwnedFd write;
};

// Both ends are close-on-exec, so the child gets a pipe end only through a dup2 action onto 0, 1
// or 2, which clears that flag on the copy.
Result<Pipe> makePipe() {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) return errnoError("pipe", errno);
    Pipe p;
    p.read = OwnedFd(fds[0]);
    p.write = OwnedFd(fds[1]);
    return p;
}

// Example: the parent has PATH and HOME, unsetEnv is {"HOME"} and setEnv is {"PATH=/x"}. HOME is
// dropped, the inherited PATH is skipped and PATH=/x is appended at the end. emptyEnvironment
// skips the loop, leaving only setEnv, and an entry without '=' is named by its whole text.
std::vector<std::string> childEnvironment(const ChildOptions& options) {
    auto nameOf = [](const std::string& entry) { return entry.substr(0, entry.find('=')); };
    std::vector<std::string> env;
    for (char** e = environ; !options.emptyEnvironment && *e != nullptr; ++e) {
        std::string entry(*e);
        std::string name = nameOf(entry);
        bool dropped = std::find(options.unsetEnv.begin(), options.unsetEnv.end(), name) !=
                       options.unsetEnv.end();
        bool replaced = std::any_of(options.setEnv.begin(), options.setEnv.end(),
                                    [&](const std::string& s) { return nameOf(s) == name; });
        if (!dropped && !replaced) env.push_back(entry);
    }
    env.insert(env.end(), options.setEnv.begin(), options.setEnv.end());
    return env;
}

// The pointers point into texts, so texts must stay unchanged and alive until the spawn. The
// trailing null ends the array as exec expects.
std::vector<char*> pointers(std::vector<std::string>& texts) {
    std::vector<char*> out;
    for (auto& t : texts) out.push_back(t.data());
    out.push_back(nullptr);
    return out;
}

// Adds the file actions that give `target` (1 or 2) its place; a captured stream's read end goes
// to `captured`, and descriptors the actions name stay open in `held` until the spawn.
Status routeOutput(const ChildOutput& output, int target, posix_spawn_file_actions_t* actions,
                   OwnedFd& captured, std::vector<OwnedFd>& held) {
    using Kind = ChildOutput::Kind;
    switch (output.kind) {
        case Kind::Inherit: return Status::success();
        case Kind::Null:
            posix_spawn_file_actions_addopen(actions, target, "/dev/null", O_WRONLY, 0);
            return Status::success();
        case Kind::File:
            posix_spawn_file_actions_addopen(
                actions, target, output.file.c_str(),
                O_WRONLY | O_CREAT | (output.append ? O_APPEND : O_TRUNC), 0644);
            return Status::success();
        case Kind::Capture: {
            auto pipe = makePipe();
            if (!pipe) return pipe.error();
            // The child gets the write end. The parent's read end is made nonblocking so that a
            // read in pump never stalls the test.
            posix_spawn_file_actions_adddup2(actions, pipe->write.get(), target);
            ::fcntl(pipe->read.get(), F_SETFL, O_NONBLOCK);
            captured = std::move(pipe->read);
            // The write end stays open until spawn has run the dup2 and is closed right after.
            // From then on, end of file on the read end depends only on the child's side.
            held.push_back(std::move(pipe->write));
            return Status::success();
        }
        case Kind::Descriptor: {
            // A copy above the standard streams, so that no other action overwrites it first.
            OwnedFd copy(::fcntl(output.descriptor, F_DUPFD_CLOEXEC, 3));
            if (copy.get() < 0) return errnoError("dup", errno);
            posix_spawn_file_actions_adddup2(actions, copy.get(), target);
            held.push_back(std::move(copy));
            return Status::success();
        }
        case Kind::LikeStandardOutput:
            if (target == STDOUT_FILENO) return Error("standard output cannot follow itself");
            posix_spawn_file_actions_adddup2(actions, STDOUT_FILENO, target);
            return Status::success();
    }
    return Error("unknown output kind");
}

}  // namespace

// A missing stat file means the process is gone, and 'Z' means it has exited but is not reaped.
// For "12 (a) b) Z 1" the last ')' is at index 8, so the state is read at index 10, and a line
// without that shape gives false.
bool processEnded(pid_t pid) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The state follows the name, which is in parentheses and may hold any character.
    const auto close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
}

Result<std::unique_ptr<ChildProcess>> ChildProcess::start(const ChildOptions& options) {
    if (options.argv.empty() && options.program.empty()) return Error("no program to start");
    // argv[0] is used when no program is given, and posix_spawnp searches PATH when the name has
    // no slash.
    const std::string program = options.program.empty() ? options.argv[0] : options.program;
    platform::process::SpawnSetup setup;
    std::vector<OwnedFd> held;
    OwnedFd input, out, err;
    // Only the read end goes to the child, while input keeps the write end for writeInput and
    // closeInput.
    if (options.pipeInput) {
        auto pipe = makePipe();
        if (!pipe) return pipe.error();
        posix_spawn_file_actions_adddup2(&setup.actions, pipe->read.get(), STDIN_FILENO);
        input = std::move(pipe->write);
        held.push_back(std::move(pipe->read));
    } else {
        // Without a pipe, the child reads end of file at once instead of sharing the test's
        // standard input.
        posix_spawn_file_actions_addopen(&setup.actions, STDIN_FILENO, "/dev/null", O_RDONLY, 0);
    }
    // stdout's actions are added before stderr's, and file actions run in order, so
    // LikeStandardOutput on stderr copies the already redirected descriptor 1.
    if (auto st = routeOutput(options.out, STDOUT_FILENO, &setup.actions, out, held); !st) {
        return st.error();
    }
    if (auto st = routeOutput(options.err, STDERR_FILENO, &setup.actions, err, held); !st) {
        return st.error();
    }
    // This runs after the dup2 actions, so it closes the child's copies of everything from 3 up
    // while 0, 1 and 2 survive.
    posix_spawn_file_actions_addclosefrom_np(&setup.actions, 3);
    // The chdir action comes after the opens, so a relative output file path is resolved from the
    // parent's working directory.
    if (!options.cwd.empty())
        posix_spawn_file_actions_addchdir_np(&setup.actions, options.cwd.c_str());

    platform::process::setOwnGroupAndDefaultSignals(&setup.attr, options.newSession);

    // pointers needs modifiable strings, so argv is copied.
    std::vector<std::string> args = options.argv;
    std::vector<std::string> env = childEnvironment(options);
    auto argp = pointers(args);
    auto envp = pointers(env);
    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, program.c_str(), &setup.actions, &setup.attr, argp.data(),
                                  envp.data());
    // Closing the held child-side ends here, whether or not the spawn succeeded, leaves the parent
    // with no write end of any capture pipe.
    held.clear();
    // posix_spawnp returns the error number instead of setting errno.
    if (rc != 0) return errnoError("failed to start " + program, rc);
    // The pidfd lets pump wait for the exit alongside the output pipes.
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0) {
        // errno is saved before kill and waitpid can overwrite it. The fresh child is then killed
        // with its group and reaped, so none is left behind.
        const int failure = errno;
        ::kill(-pid, SIGKILL);
        while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
        }
        return errnoError("pidfd_open", failure);
    }
    // Streams that were not piped stay -1 in the object.
    return std::unique_ptr<ChildProcess>(
        new ChildProcess(pid, pidfd, input.release(), out.release(), err.release()));
}

ChildProcess::ChildProcess(pid_t pid, int pidfd, int inFd, int outFd, int errFd)
    : pid_(pid), pidfd_(pidfd), inFd_(inFd), outFd_(outFd), errFd_(errFd) {}

ChildProcess::~ChildProcess() {
    // Reaping comes first, so the group kill still targets this child's number, and the
    // descriptors are closed after.
    collect();
    for (int fd : {pidfd_, inFd_, outFd_, errFd_}) {
        if (fd >= 0) ::close(fd);
    }
}

void ChildProcess::collect() {
    if (collected_) return;
    // Not collected yet, so the child still holds the group's number: no other process can
    // have taken it.
    ::kill(-pid_, SIGKILL);
    while (::waitpid(pid_, nullptr, 0) < 0 && errno == EINTR) {
    }
    collected_ = true;
}

bool ChildProcess::signal(int signo) const {
    // Once the child is collected its pid may belong to another process, so no signal is sent. The
    // result says whether kill succeeded.
    return !collected_ && ::kill(pid_, signo) == 0;
}

bool ChildProcess::signalGroup(int signo) const {
    return !collected_ && ::kill(-pid_, signo) == 0;
}

bool ChildProcess::pump(Clock::time_point deadline, bool orExit) {
    // The third entry is -1 when exit should not end the wait. poll ignores negative descriptors,
    // as it does for streams already closed or never captured.
    pollfd fds[3] = {{outFd_, POLLIN, 0}, {errFd_, POLLIN, 0}, {orExit ? pidfd_ : -1, POLLIN, 0}};
    const auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
    // The remaining time is clamped to 0, so a passed deadline makes one non-waiting check. pump
    // returns false on timeout or poll error, and true for any event, even when only the pidfd
    // fired.
    const int n = ::poll(fds, 3, static_cast<int>(std::max<std::int64_t>(left.count(), 0)));
    if (n <= 0) return false;
    for (int i = 0; i < 2; ++i) {
        if (fds[i].revents == 0) continue;
        int& fd = i == 0 ? outFd_ : errFd_;
        std::string& text = i == 0 ? out_ : err_;
        char buf[65536];
        // At most 64 KiB is read per stream per call. POLLHUP also ends up here, where read
        // returns 0. End of file or a hard error closes the stream for good, while EINTR and
        // EAGAIN leave it for the next poll.
        const ssize_t got = ::read(fd, buf, sizeof buf);
        if (got > 0) {
            text.append(buf, static_cast<std::size_t>(got));
        } else if (got == 0 || (errno != EINTR && errno != EAGAIN)) {
            ::close(fd);
            fd = -1;
        }
    }
    return true;
}

std::optional<ChildExit> ChildProcess::waitExit(std::chrono::milliseconds limit) {
    // An exit already recorded is returned again without touching the child.
    if (exit_) return exit_;
    const auto deadline = Clock::now() + limit;
    // Each pass checks the pidfd without waiting, then sleeps in pump until output, the exit or
    // the deadline arrives. A zero limit gives nullopt after one check.
    while (!platform::process::waitPidfd(pidfd_, std::chrono::milliseconds(0))) {
        if (Clock::now() >= deadline) return std::nullopt;
        pump(deadline, true);
    }
    // All the child wrote is in the pipes now; a helper left in its group may hold them open
    // for ever, so only what is there is read.
    while (pump(Clock::now(), false)) {
    }
    siginfo_t info{};
    // Not collected: the number stays the child's until the holder goes.
    while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 &&
           errno == EINTR) {
    }
    ChildExit ended;
    // For CLD_EXITED, si_status is the exit code, and for a killed or dumped child it is the
    // signal number. So exit(3) gives code 3, and SIGTERM gives signal 15.
    if (info.si_code == CLD_EXITED) {
        ended.code = info.si_status;
    } else {
        ended.signal = info.si_status;
    }
    exit_ = ended;
    return exit_;
}

std::optional<ChildExit> ChildProcess::stop(int signo, std::chrono::milliseconds grace) {
    // The whole group gets signo first. If the child has not exited after grace, the group gets
    // SIGKILL and up to 10 more seconds, and nullopt means the child outlasted both.
    signalGroup(signo);
    if (auto ended = waitExit(grace)) return ended;
    signalGroup(SIGKILL);
    return waitExit(std::chrono::seconds(10));
}

bool ChildProcess::readUntil(const std::function<bool()>& done, std::chrono::milliseconds limit) {
    const auto deadline = Clock::now() + limit;
    for (;;) {
        // done is checked before reading, so output already gathered can satisfy it with no wait.
        // Once both streams are closed, nothing more can arrive.
        if (done()) return true;
        if (outFd_ < 0 && errFd_ < 0) return false;
        // A false pump before the deadline means a poll error or an interruption, and the loop
        // just goes on. At the deadline, done gets one last look.
        if (!pump(deadline, false) && Clock::now() >= deadline) return done();
    }
}

bool ChildProcess::writeInput(std::string_view bytes) {
    if (inFd_ < 0) return false;
    // A child that has gone must not end the test with SIGPIPE: the signal is held back on this
    // thread and taken off again before it is let through.
    sigset_t pipeSignal, previous;
    sigemptyset(&pipeSignal);
    sigaddset(&pipeSignal, SIGPIPE);
    ::pthread_sigmask(SIG_BLOCK, &pipeSignal, &previous);
    bool written = true;
    while (!bytes.empty()) {
        // write may take only part of the bytes, and the rest is sent on the next pass.
        const ssize_t n = ::write(inFd_, bytes.data(), bytes.size());
        if (n < 0 && errno == EINTR) continue;
        // A zero or failed write ends the loop and makes the result false.
        if (n <= 0) {
            written = false;
            if (errno == EPIPE) {
                const timespec now{0, 0};
                // The SIGPIPE raised with EPIPE stays pending while blocked. A zero-timeout
                // sigtimedwait removes it, so restoring the mask does not deliver it.
                while (::sigtimedwait(&pipeSignal, nullptr, &now) < 0 && errno == EINTR) {
                }
            }
            break;
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    return written;
}

void ChildProcess::closeInput() {
    // Closing the write end gives the child end of file on its input, and a second call does
    // nothing.
    if (inFd_ >= 0) ::close(inFd_);
    inFd_ = -1;
}

}  // namespace trevanik::testing
