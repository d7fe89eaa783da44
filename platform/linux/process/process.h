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

// One thread at a time calls its methods.
class Child {
  public:
    // Runs `program` (a path, not looked up) with `args` after argv[0]. Standard input and output
    // are the null device; standard error goes to `sink`; the working directory and the
    // environment are the caller's; the signal mask and every disposition start at their
    // defaults, whatever the caller blocked. `descriptors[i]` becomes descriptor 3 + i in the
    // child (the caller keeps its own); nothing else is inherited. `onExit`, when given, is told
    // when the child ends by itself or is killed (never after `collect` has returned). On failure
    // returns null with the reason in `error`.
    static std::unique_ptr<Child> start(const std::string& program,
                                        const std::vector<std::string>& args, OutputSink sink,
                                        std::string& error,
                                        const std::vector<int>& descriptors = {},
                                        ExitNotice onExit = {});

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
    // child, and ends the copier once it has read what was written. Blocks until then; idempotent.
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

}  // namespace platform::process
