// Helpers for the parvolet tests: temporary folders, captured console output, child processes.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process/child_process.h"
#include "tests/support/child_process/free_port.h"
#include "tests/support/temp_dir/temp_dir.h"

namespace parvolet::test {

using TempDir = trevanik::testing::TempDir;

#ifdef PARVOLET_BINARY
// The parvolet program built beside these tests.
inline const std::string kParvolet = PARVOLET_BINARY;
#endif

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

// The texts of the last `count` console-log lines, without time stamp and level.
std::vector<std::string> lastMessages(const std::string& text, std::size_t count);

struct ProcessResult {
    bool exited = false;
    int exitCode = -1;
    int signal = 0;
    std::string out;
    std::string err;
};

// A child process with its standard output and error collected into files, so that the test
// may read them at any time and never holds the child back; killed when it goes.
class Child {
  public:
    // `argv[0]` is the program path unless `programPath` names another file to run;
    // `stdoutFd`, when given, becomes the child's standard output instead of a file.
    explicit Child(const std::vector<std::string>& argv, const std::string& programPath = "",
                   int stdoutFd = -1);

    void signal(int signalNumber) const { process_->signal(signalNumber); }
    // Waits for the child to end (kills it after `limit`).
    ProcessResult wait(std::chrono::seconds limit = std::chrono::seconds(120));
    std::string currentOut() const;
    std::string currentErr() const;
    bool running() { return process_->running(); }

  private:
    TempDir logs_;
    std::unique_ptr<trevanik::testing::ChildProcess> process_;
};

ProcessResult run(const std::vector<std::string>& argv);

// Runs the ffmpeg command with these arguments (quiet, overwrite) and fails the test on error.
void ffmpeg(const std::vector<std::string>& arguments);

using trevanik::testing::freePort;

}  // namespace parvolet::test
