// Helpers for the parvolet tests: temporary folders, captured console output, child processes.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <string>
#include <vector>

#include "tests/support/temp_dir/temp_dir.h"

namespace parvolet::test {

using TempDir = trevanik::testing::TempDir;

struct Captured {
    std::string out;
    std::string err;
};

// Runs `body` with standard output and standard error sent to files, and returns both texts.
Captured captureOutput(const std::function<void()>& body);

std::string readFile(const std::string& path);
void writeFile(const std::string& path, const std::string& content);
std::vector<std::string> lines(const std::string& text);
// Count of lines in `text` that contain `needle`.
int countLines(const std::string& text, const std::string& needle);

struct ProcessResult {
    bool exited = false;
    int exitCode = -1;
    int signal = 0;
    std::string out;
    std::string err;
};

// A child process with its standard output and error collected into files.
class Child {
  public:
    // `argv[0]` is the program path unless `programPath` names another file to run;
    // `stdoutFd`, when given, becomes the child's standard output instead of a file.
    explicit Child(const std::vector<std::string>& argv, const std::string& programPath = "",
                   int stdoutFd = -1);
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;
    // Kills the child if it still runs.
    ~Child();

    void signal(int signalNumber) const;
    // Waits for the child to end (kills it after `limit`).
    ProcessResult wait(std::chrono::seconds limit = std::chrono::seconds(120));
    std::string currentOut() const;
    std::string currentErr() const;
    bool running();

  private:
    pid_t pid_ = -1;
    TempDir logs_;
    bool reaped_ = false;
    ProcessResult result_;
};

ProcessResult run(const std::vector<std::string>& argv);

// Runs the ffmpeg command with these arguments (quiet, overwrite) and fails the test on error.
void ffmpeg(const std::vector<std::string>& arguments);

// A TCP or UDP port on 127.0.0.1 that nothing listens on right now.
int freePort(bool udp = false);

}  // namespace parvolet::test
