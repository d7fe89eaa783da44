// A child program in a session of its own, its output appended to a log file; the rig's
// processes (X server, OBS Studio, trevanik) all run through it so that none outlives the run.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace trevanik::e2e {

struct ProcessSpec {
    std::vector<std::string> argv;
    std::filesystem::path cwd;
    std::vector<std::string> setEnv;    // "NAME=value", added or replacing
    std::vector<std::string> unsetEnv;  // names removed from the inherited environment
    std::filesystem::path log;          // standard output and error, appended
};

class Process {
  public:
    static Result<std::unique_ptr<Process>> start(const ProcessSpec& spec);

    // Kills whatever is left of the process group and collects the child.
    ~Process();
    Process(const Process&) = delete;
    Process& operator=(const Process&) = delete;

    // Sends signo to the whole process group.
    void signal(int signo) const;
    // The exit code (128 + the signal for a child ended by a signal), or none when the child
    // still runs at the time limit.
    std::optional<int> waitExit(std::chrono::milliseconds limit);
    bool running();
    // SIGINT, then SIGKILL when it has not ended within grace; the exit code as waitExit gives it.
    int stop(std::chrono::milliseconds grace);

    pid_t pid() const { return pid_; }
    const std::filesystem::path& log() const { return log_; }

  private:
    Process(pid_t pid, int pidfd, std::filesystem::path log);

    pid_t pid_;
    int pidfd_;
    std::filesystem::path log_;
    std::optional<int> exit_;
};

}  // namespace trevanik::e2e
