// A program run as a child process with its standard output and error read through pipes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

namespace trevanik::testing {

class ChildProcess {
  public:
    // Starts argv[0] with the arguments in cwd. With ignoreInterrupt the child starts with SIGINT
    // ignored, as a background job of a shell does.
    ChildProcess(const std::vector<std::string>& argv, const std::filesystem::path& cwd,
                 bool ignoreInterrupt = false);
    ~ChildProcess();  // kills a child still running and collects it
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    // Reads until standard output holds a line ending with suffix; false at the time limit.
    bool waitForLine(const std::string& suffix, std::chrono::milliseconds limit);
    void sendSignal(int signo);
    // Reads both streams to their end and collects the exit: the exit code, 128 + the signal for
    // a child ended by a signal, or -1 when the time limit passes first.
    int finish(std::chrono::milliseconds limit);

    pid_t pid() const { return pid_; }
    const std::string& out() const { return out_; }
    const std::string& err() const { return err_; }

  private:
    // Reads what is there, waiting at most until the deadline; false once both streams ended.
    bool pump(std::chrono::steady_clock::time_point deadline);

    pid_t pid_ = -1;
    int outFd_ = -1;
    int errFd_ = -1;
    std::string out_;
    std::string err_;
};

// A port nobody listens on now, for a program that binds it a moment later.
int freePort();

}  // namespace trevanik::testing
