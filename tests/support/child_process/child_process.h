// A program a test runs as a child process: started from an argument list (no shell) in a process
// group of its own, its standard streams where the test wants them, waited for with a deadline,
// and killed with its whole group and collected when the holder goes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace trevanik::testing {

// Where the child's standard output or standard error goes.
struct ChildOutput {
    enum class Kind { Inherit, Null, Capture, File, Descriptor, LikeStandardOutput };
    Kind kind = Kind::Inherit;
    std::filesystem::path file;
    bool append = false;
    int descriptor = -1;

    static ChildOutput null() { return {Kind::Null}; }
    // Read into out() or err() whenever the holder waits.
    static ChildOutput capture() { return {Kind::Capture}; }
    // Created, and emptied unless `append`.
    static ChildOutput toFile(std::filesystem::path file, bool append = false) {
        return {Kind::File, std::move(file), append};
    }
    // The caller keeps its own descriptor.
    static ChildOutput toDescriptor(int fd) { return {Kind::Descriptor, {}, false, fd}; }
    // For standard error: the same open file as standard output.
    static ChildOutput likeStandardOutput() { return {Kind::LikeStandardOutput}; }
};

struct ChildOptions {
    // argv[0] names the program, looked up in PATH when it holds no slash.
    std::vector<std::string> argv;
    // Runs this file instead of the one argv[0] names; argv may then even be empty.
    std::string program;
    std::filesystem::path cwd;  // empty: the caller's
    // Starts from no environment at all rather than from the caller's.
    bool emptyEnvironment = false;
    std::vector<std::string> setEnv;    // "NAME=value", added or replacing
    std::vector<std::string> unsetEnv;  // names removed
    // Standard input is a pipe the test writes with writeInput(); otherwise the null device.
    bool pipeInput = false;
    ChildOutput out;
    ChildOutput err;
    // A session of its own rather than only a group, so that no terminal's signals reach it.
    bool newSession = false;
};

// How a child ended.
struct ChildExit {
    int code = -1;   // its exit code; -1 when a signal ended it
    int signal = 0;  // the signal that ended it; 0 when it exited
    // As a shell tells it: the exit code, or 128 + the signal.
    int shellCode() const { return signal != 0 ? 128 + signal : code; }
};

// The shell's code of a child that ended, or -1 for one that had not.
inline int shellCode(const std::optional<ChildExit>& ended) {
    return ended ? ended->shellCode() : -1;
}

// Whether a process has ended: there is none of that number, or it is a zombie left for its
// parent to collect. One look; for a process that is not the test's own child.
bool processEnded(pid_t pid);

// The child starts with an empty signal mask and every disposition at its default, whatever the
// test blocked or ignored; it inherits no descriptor but its standard streams. One thread at a
// time calls the methods.
class ChildProcess {
  public:
    static Result<std::unique_ptr<ChildProcess>> start(const ChildOptions& options);

    // Kills whatever is left of the group and collects the child.
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // To the child alone, or to its whole group; false once it has been collected.
    bool signal(int signo) const;
    bool signalGroup(int signo) const;

    // Waits up to `limit` for the child to end, reading its captured output meanwhile; none when
    // it still runs. The child stays uncollected (its number stays its own) until the holder goes.
    std::optional<ChildExit> waitExit(std::chrono::milliseconds limit);
    bool running() { return !waitExit(std::chrono::milliseconds(0)); }
    // `signo` to the group, then a kill when the child has not ended within `grace`.
    std::optional<ChildExit> stop(int signo, std::chrono::milliseconds grace);

    // Reads the captured output until `done` holds, `limit` passes or every captured stream has
    // ended; whether `done` held. A limit of zero still takes what has arrived.
    bool readUntil(const std::function<bool()>& done, std::chrono::milliseconds limit);
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

    // Writes all of `bytes` to the input pipe; false when it is closed or broken.
    bool writeInput(std::string_view bytes);
    // The child then reads the end of its input.
    void closeInput();

  private:
    ChildProcess(pid_t pid, int pidfd, int inFd, int outFd, int errFd);
    // One poll of the captured streams (and of the child's end, when `orExit`) up to `deadline`,
    // reading once from each stream that is ready; false when nothing was.
    bool pump(std::chrono::steady_clock::time_point deadline, bool orExit);
    void collect();

    pid_t pid_;
    int pidfd_;
    int inFd_;
    int outFd_;
    int errFd_;
    std::string out_;
    std::string err_;
    std::optional<ChildExit> exit_;
    bool collected_ = false;
};

}  // namespace trevanik::testing
