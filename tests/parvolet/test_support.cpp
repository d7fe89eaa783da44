/*
 * Provides file, line and output helpers for the tests, and runs child processes whose output is
 * collected in files of a TempDir. captureOutput points descriptors 1 and 2 at two temporary files
 * while the body runs, then puts the originals back and returns both texts. Child starts a process
 * through the support library, and wait() reads the collected output only after the child has
 * ended or been killed. run and ffmpeg are one-shot uses of Child.
 */
#include "test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <stdexcept>

#include <gtest/gtest.h>

namespace parvolet::test {

// A path that cannot be opened yields an empty string. This happens for a Child's "out" file when
// its standard output went to a descriptor.
std::string readFile(const std::string& path) {
    std::ifstream file(path, std::ios::binary);
    std::ostringstream text;
    text << file.rdbuf();
    return text.str();
}

void writeFile(const std::string& path, const std::string& content) {
    std::ofstream file(path, std::ios::binary | std::ios::trunc);
    file << content;
}

std::vector<std::string> lines(const std::string& text) {
    std::vector<std::string> result;
    std::istringstream stream(text);
    for (std::string line; std::getline(stream, line);) result.push_back(line);
    return result;
}

int countLines(const std::string& text, const std::string& needle) {
    int count = 0;
    for (const auto& line : lines(text)) {
        if (line.find(needle) != std::string::npos) ++count;
    }
    return count;
}

// Lines shorter than the prefix are kept whole. With five lines and count 2, the erase drops the
// first three.
std::vector<std::string> lastMessages(const std::string& text, std::size_t count) {
    std::vector<std::string> result;
    for (const auto& line : lines(text)) {
        // "[2025-10-28 14:03:09] [INFO ] " before each message
        result.push_back(line.size() >= 30 ? line.substr(30) : line);
    }
    if (result.size() > count) result.erase(result.begin(), result.end() - count);
    return result;
}

Captured captureOutput(const std::function<void()>& body) {
    TempDir dir;
    const std::string outPath = dir.file("out");
    const std::string errPath = dir.file("err");
    // Flushing first sends text already buffered to the old destinations rather than into the
    // files.
    fflush(stdout);
    fflush(stderr);
    const int savedOut = dup(STDOUT_FILENO);
    const int savedErr = dup(STDERR_FILENO);
    const int outFd = open(outPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    const int errFd = open(errPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    dup2(outFd, STDOUT_FILENO);
    dup2(errFd, STDERR_FILENO);
    close(outFd);
    close(errFd);
    body();
    // This second flush moves everything the body wrote through stdio into the files before the
    // original descriptors return.
    fflush(stdout);
    fflush(stderr);
    dup2(savedOut, STDOUT_FILENO);
    dup2(savedErr, STDERR_FILENO);
    close(savedOut);
    close(savedErr);
    return {readFile(outPath), readFile(errPath)};
}

// logs_ is built before this body runs, so its folder already exists when the paths are handed to
// the child. Standard error always goes to a file.
Child::Child(const std::vector<std::string>& argv, const std::string& programPath, int stdoutFd) {
    trevanik::testing::ChildOptions options;
    options.argv = argv;
    options.program = programPath;
    options.out = stdoutFd >= 0 ? trevanik::testing::ChildOutput::toDescriptor(stdoutFd)
                                : trevanik::testing::ChildOutput::toFile(logs_ / "out");
    options.err = trevanik::testing::ChildOutput::toFile(logs_ / "err");
    auto started = trevanik::testing::ChildProcess::start(options);
    if (!started) throw std::runtime_error(started.error().text());
    process_ = std::move(started.value());
}

ProcessResult Child::wait(std::chrono::seconds limit) {
    auto ended = process_->waitExit(limit);
    // On timeout a failure is recorded and the child is killed, with ten more seconds to end. If
    // it still has not ended, the result keeps exited false and exit code -1.
    if (!ended) {
        ADD_FAILURE() << "child did not end within " << limit.count() << " s; killed";
        process_->signal(SIGKILL);
        ended = process_->waitExit(std::chrono::seconds(10));
    }
    ProcessResult result;
    if (ended) {
        result.exited = ended->signal == 0;
        result.exitCode = ended->code;
        result.signal = ended->signal;
    }
    result.out = currentOut();
    result.err = currentErr();
    return result;
}

std::string Child::currentOut() const {
    return readFile(logs_.file("out"));
}
std::string Child::currentErr() const {
    return readFile(logs_.file("err"));
}

ProcessResult run(const std::vector<std::string>& argv) {
    return Child(argv).wait();
}

void ffmpeg(const std::vector<std::string>& arguments) {
    std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-hide_banner", "-loglevel",
                                     "error",           "-nostdin",     "-y"};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    const ProcessResult result = run(argv);
    // ASSERT_TRUE returns only from this helper, so the calling test goes on unless it checks for
    // fatal failures.
    ASSERT_TRUE(result.exited && result.exitCode == 0) << "ffmpeg failed: " << result.err;
}

}  // namespace parvolet::test
