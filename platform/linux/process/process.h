// Child processes started from an argument list (no shell) in a process group of their own, with
// standard error handed to a sink and no other descriptor inherited.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

namespace platform::process {

// Receives the child's standard error as it arrives, on the copier thread.
using OutputSink = std::function<void(std::string_view bytes)>;
// Told once, on the copier thread, that the child has ended, after `OutputSink` has had all that
// the child wrote.
using ExitNotice = std::function<void()>;

struct StartOptions {
    // `descriptors[i]` becomes descriptor 3 + i in the child (the caller keeps its own).
    std::vector<int> descriptors;
    // Told when the child ends by itself or is killed (never after `collect` has returned).
    ExitNotice onExit;
    // "NAME=value" entries set in the child's environment over the caller's.
    std::vector<std::string> environment;
    // When not 0, the kernel sends the child this signal once the thread that started it ends,
    // however it ends (its process killed outright included): for a caller whose thread outlives
    // the child. A child whose starter is already gone when it would run is not run.
    int parentDeathSignal = 0;
};

// One thread at a time calls its methods.
class Child {
  public:
    // Runs `program` (a path, not looked up) with `args` after argv[0]. Standard input and output
    // are the null device; standard error goes to `sink`; the working directory and the
    // environment are the caller's (with `options.environment` over it); the signal mask and
    // every disposition start at their defaults, whatever the caller blocked. Only the
    // descriptors of `options` are inherited. On failure returns null with the reason in
    // `error`.
    static std::unique_ptr<Child> start(const std::string& program,
                                        const std::vector<std::string>& args, OutputSink sink,
                                        std::string& error, const StartOptions& options = {});

    // Kills what is left of the group and collects the child.
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    pid_t pid() const { return pid_; }

    // Sends `signo` to the child's whole process group; false with the reason in `error`, also
    // once the child has been collected (its number may then belong to another process).
    bool signalGroup(int signo, std::string& error);

    // Waits up to `limit` for the child itself to end, without collecting it; true once it has.
    bool waitExit(std::chrono::milliseconds limit);

    // Kills every process left in the group (helpers the child started go with it), collects the
    // child and every member of the group that has become this process's child (all of them when
    // this process is a subreaper), and ends the copier once it has read what was written.
    // Blocks until then; idempotent.
    void collect();

  private:
    Child(pid_t pid, int pidfd, int errFd, int wakeFd, OutputSink sink, ExitNotice onExit);
    void copyOutput();
    bool drainOutput();

    pid_t pid_;
    int pidfd_;
    int errFd_;
    int wakeFd_;
    bool collected_ = false;
    OutputSink sink_;
    ExitNotice onExit_;
    std::thread copier_;
};

// The end of what a child writes on standard error, for the reason of a failed start: `sink()`
// goes to Child::start; the copier thread and the caller may use it at once.
class OutputTail {
  public:
    OutputTail();
    OutputSink sink() const;
    // The last line that is not empty (without its end), or empty.
    std::string lastLine() const;

  private:
    struct State;
    std::shared_ptr<State> state;
};

// Makes this process the subreaper of its descendants: one whose parent ends is handed on to
// this process instead of the system's first, so that `Child::collect` can wait for every member
// of a child's group. False when the system refuses.
bool becomeSubreaper();

// Kills and collects every child this process has. For a subreaper whose own child is collected:
// what is left then are helpers that left that child's group (a browser's crash handler), handed
// on to it. Any other child would go too.
void collectAdoptedChildren();

}  // namespace platform::process
