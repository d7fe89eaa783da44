// The tests' child processes: how they end, where their streams go, and that nothing of them
// outlives the holder.
#include "tests/support/child_process/child_process.h"

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "tests/support/temp_dir/temp_dir.h"
#include "tests/support/wait/poll_until.h"

namespace trevanik::testing {
namespace {

using namespace std::chrono_literals;

// Upper bound on each wait for a child; every wait returns as soon as its condition holds, so this
// only limits how long a stuck child can hold up the test.
constexpr auto kLimit = 20s;

// Records the start error as a non-fatal failure and returns null, because gtest's ASSERT macros
// cannot be used in a function returning a value; the caller's ASSERT_TRUE(child) then ends the
// test.
std::unique_ptr<ChildProcess> startOrFail(const ChildOptions& options) {
    auto child = ChildProcess::start(options);
    if (!child) {
        ADD_FAILURE() << child.error().text();
        return nullptr;
    }
    return std::move(child.value());
}

// Runs the script through /bin/sh -c, so $0 inside the script is "/bin/sh"; all other options keep
// their defaults.
ChildOptions shell(const std::string& script) {
    ChildOptions options;
    options.argv = {"/bin/sh", "-c", script};
    return options;
}

// Counts the entries of /proc/self/fd, including the one the iterator itself holds open while
// listing; two counts taken this same way can be compared.
std::size_t openDescriptors() {
    std::size_t n = 0;
    for ([[maybe_unused]] const auto& entry : std::filesystem::directory_iterator("/proc/self/fd"))
        ++n;
    return n;
}

TEST(ChildProcess, TellsHowTheChildEnded) {
    struct Case {
        const char* name;
        std::string script;
        int signal;  // sent once the child has said "ready"; 0: none
        ChildExit expected;
        int shellCode;
    };
    // Each case is traced to its three numbers, e.g. "exit 3" gives code 3, signal 0 and shellCode
    // 3; a case ended by a signal gives code -1 and shellCode 128 plus that signal.
    const Case cases[] = {
        {"exit code", "exit 3", 0, {3, 0}, 3},
        {"own signal", "kill -USR1 $$", 0, {-1, SIGUSR1}, 128 + SIGUSR1},
        // The test blocks SIGTERM below: the child must still start with it at its default.
        {"test's signal", "echo ready; exec sleep 30", SIGTERM, {-1, SIGTERM}, 128 + SIGTERM},
    };
    sigset_t terminate, previous;
    sigemptyset(&terminate);
    sigaddset(&terminate, SIGTERM);
    // Had the child inherited this mask, the SIGTERM case would leave the signal pending, sleep
    // would run its full 30 s, and waitExit(kLimit) would give up after 20 s.
    ASSERT_EQ(::pthread_sigmask(SIG_BLOCK, &terminate, &previous), 0);
    for (const Case& c : cases) {
        ChildOptions options = shell(c.script);
        options.out = ChildOutput::capture();
        auto child = startOrFail(options);
        ASSERT_TRUE(child) << c.name;
        if (c.signal != 0) {
            // Waiting for "ready" means the exec has begun, so the signal reaches the sleep that
            // replaced the shell rather than a child still being set up.
            ASSERT_TRUE(child->readUntil([&] { return child->out() == "ready\n"; }, kLimit));
            EXPECT_FALSE(child->waitExit(0ms)) << c.name;
            EXPECT_TRUE(child->signal(c.signal));
        }
        const auto ended = child->waitExit(kLimit);
        ASSERT_TRUE(ended) << c.name;
        EXPECT_EQ(ended->code, c.expected.code) << c.name;
        EXPECT_EQ(ended->signal, c.expected.signal) << c.name;
        EXPECT_EQ(ended->shellCode(), c.shellCode) << c.name;
    }
    ::pthread_sigmask(SIG_SETMASK, &previous, nullptr);
}

TEST(ChildProcess, RunsWithTheGivenFolderEnvironmentAndProgram) {
    TempDir dir;
    ::setenv("CHILD_PROCESS_TEST_DROPPED", "x", 1);
    ::setenv("CHILD_PROCESS_TEST_REPLACED", "old", 1);
    // ${...-unset} prints "unset" only when the variable is absent, not when it is empty;
    // ${HOME:+home} shows the rest of the caller's environment was kept.
    ChildOptions options = shell(
        "echo \"$0|$PWD|$CHILD_PROCESS_TEST_REPLACED|${CHILD_PROCESS_TEST_DROPPED-unset}|"
        "${HOME:+home}\"; echo oops >&2");
    options.cwd = dir.path();
    options.setEnv = {"CHILD_PROCESS_TEST_REPLACED=new"};
    options.unsetEnv = {"CHILD_PROCESS_TEST_DROPPED"};
    options.out = ChildOutput::capture();
    options.err = ChildOutput::capture();
    auto child = startOrFail(options);
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->waitExit(kLimit));
    EXPECT_EQ(child->out(),
              "/bin/sh|" + std::filesystem::canonical(dir.path()).string() + "|new|unset|home\n");
    EXPECT_EQ(child->err(), "oops\n");

    // Nothing of the test's environment, and a program other than the one argv[0] names.
    ChildOptions bare;
    bare.argv = {"listing"};
    // /usr/bin/env run with no arguments lists its environment, so with emptyEnvironment the
    // single setEnv entry is the whole output; "listing" is only the name the program sees.
    bare.program = "/usr/bin/env";
    bare.emptyEnvironment = true;
    bare.setEnv = {"ONLY=this"};
    bare.out = ChildOutput::capture();
    child = startOrFail(bare);
    ASSERT_TRUE(child);
    ASSERT_TRUE(child->waitExit(kLimit));
    EXPECT_EQ(child->out(), "ONLY=this\n");
    ::unsetenv("CHILD_PROCESS_TEST_DROPPED");
    ::unsetenv("CHILD_PROCESS_TEST_REPLACED");
}

TEST(ChildProcess, OutputGoesToAFileEmptiedOrAppendedTo) {
    TempDir dir;
    const auto log = dir / "log";
    // Seeds the log so the append pass can show the old line kept and the next pass show it gone.
    std::ofstream(log) << "before\n";
    // Append runs first: "before\n" then "out\nerr\n"; the second pass empties the file and leaves
    // only "out\nerr\n".
    for (const bool append : {true, false}) {
        ChildOptions options = shell("echo out; echo err >&2");
        options.out = ChildOutput::toFile(log, append);
        // Standard error shares standard output's open file, so "err" lands after "out" in the
        // same file.
        options.err = ChildOutput::likeStandardOutput();
        auto child = startOrFail(options);
        ASSERT_TRUE(child);
        ASSERT_TRUE(child->waitExit(kLimit));
        EXPECT_EQ(readFile(log), append ? "before\nout\nerr\n" : "out\nerr\n") << append;
    }
    ChildOptions missing = shell("true");
    missing.out = ChildOutput::toFile(dir / "no" / "such" / "folder");
    EXPECT_FALSE(ChildProcess::start(missing));
}

// Far more than a pipe holds: the child could never end if nobody read while waiting.
TEST(ChildProcess, WaitingReadsWhatTheChildWrites) {
    ChildOptions options = shell("head -c 1000000 /dev/zero; head -c 300000 /dev/zero >&2");
    options.out = ChildOutput::capture();
    options.err = ChildOutput::capture();
    auto child = startOrFail(options);
    ASSERT_TRUE(child);
    const auto ended = child->waitExit(kLimit);
    ASSERT_TRUE(ended);
    EXPECT_EQ(ended->code, 0);
    EXPECT_EQ(child->out().size(), 1000000u);
    EXPECT_EQ(child->err().size(), 300000u);
}

TEST(ChildProcess, InputReachesTheChildAndAGoneChildNeverEndsTheTest) {
    ChildOptions options = shell("read line; echo \"got $line\"");
    options.pipeInput = true;
    options.out = ChildOutput::capture();
    auto child = startOrFail(options);
    ASSERT_TRUE(child);
    EXPECT_TRUE(child->writeInput("hello\n"));
    ASSERT_TRUE(child->waitExit(kLimit));
    EXPECT_EQ(child->out(), "got hello\n");
    // Nobody reads the pipe any more: a write breaks it, and the test goes on.
    EXPECT_FALSE(child->writeInput(std::string(1 << 20, 'x')));
    child->closeInput();
    EXPECT_FALSE(child->writeInput("x"));
}

// A helper the child started goes with it; nothing stays behind, not even a descriptor.
TEST(ChildProcess, TheHolderGoingKillsTheWholeGroupAndCollectsTheChild) {
    const std::size_t descriptors = openDescriptors();
    for (const bool ended : {false, true}) {
        // With `ended` set, the shell exits right after printing, leaving the helper running in
        // its group; otherwise the shell is still waiting on the helper when the holder goes.
        ChildOptions options = shell(ended ? "sleep 30 & echo $!" : "sleep 30 & echo $!; wait");
        // Input and both captures give the holder three extra descriptors, each of which the final
        // count expects closed.
        options.pipeInput = true;
        options.out = ChildOutput::capture();
        options.err = ChildOutput::capture();
        auto child = startOrFail(options);
        ASSERT_TRUE(child);
        ASSERT_TRUE(
            child->readUntil([&] { return child->out().find('\n') != std::string::npos; }, kLimit));
        // std::stoi stops at the newline, so "12345\n" gives 12345.
        const pid_t helper = std::stoi(child->out());
        const pid_t pid = child->pid();
        if (ended) {
            ASSERT_TRUE(child->waitExit(kLimit));
            EXPECT_FALSE(processEnded(helper)) << "the helper outlives the child by itself";
        }
        child.reset();
        // Collected here: no zombie of it is left to wait for.
        EXPECT_EQ(::waitpid(pid, nullptr, WNOHANG), -1);
        EXPECT_EQ(errno, ECHILD);
        // The helper is not the test's own child, so its end is seen from outside and polled for,
        // since the group kill takes effect asynchronously.
        EXPECT_TRUE(pollUntil([&] { return processEnded(helper); }, kPollLimit, "the helper's end"))
            << ended;
        EXPECT_EQ(openDescriptors(), descriptors);
    }
}

}  // namespace
}  // namespace trevanik::testing
