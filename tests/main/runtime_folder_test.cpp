#include "main/runtime_folder.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "tests/support/temp_dir/temp_dir.h"

namespace trevanik::main {
namespace {

namespace fs = std::filesystem;
using trevanik::testing::TempDir;
using trevanik::testing::writeText;

// The number of a process that has ended.
pid_t endedProcess() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

// A later start removes what a run killed outright left, also one of an earlier process with this
// one's number, and nothing of a run that goes on: not its locked folder, nor one a run has only
// just made and not yet locked.
TEST(RuntimeFolder, AStartRemovesTheFoldersOfEndedRunsOnly) {
    TempDir parent;
    const char* named = std::getenv("XDG_RUNTIME_DIR");
    const std::string before = named != nullptr ? named : "";
    ::unsetenv("XDG_RUNTIME_DIR");
    auto made = RuntimeFolder::provide(parent.path());
    ASSERT_TRUE(made.ok()) << made.error().text();
    ASSERT_NE(*made, nullptr);
    const RuntimeFolder& running = **made;
    EXPECT_EQ(std::string(std::getenv("XDG_RUNTIME_DIR")), running.path());
    struct stat st {};
    ASSERT_EQ(::stat(running.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    // A runtime folder named by the environment is left as it is.
    auto again = RuntimeFolder::provide(parent.path());
    ASSERT_TRUE(again.ok());
    EXPECT_EQ(*again, nullptr);

    const std::string ended =
        parent.file("trevanik-runtime-" + std::to_string(endedProcess()) + "-aB3xYz");
    fs::create_directories(ended + "/pulse");
    writeText(ended + "/pulse/pid", "1");
    const std::string sameNumber =
        parent.file("trevanik-runtime-" + std::to_string(::getpid()) + "-sAm3No");
    fs::create_directory(sameNumber);
    const std::string justMade =
        parent.file("trevanik-runtime-" + std::to_string(::getppid()) + "-q9W2e4");
    fs::create_directory(justMade);
    const std::string notOurs = parent.file("trevanik-runtime-notes");
    fs::create_directory(notOurs);

    auto removed = removeLeftRuntimeFolders(parent.path());
    std::sort(removed.begin(), removed.end());
    auto expected = std::vector<std::string>{ended, sameNumber};
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(removed, expected);
    EXPECT_FALSE(fs::exists(ended));
    EXPECT_FALSE(fs::exists(sameNumber));
    EXPECT_TRUE(fs::exists(running.path()));
    EXPECT_TRUE(fs::exists(justMade));
    EXPECT_TRUE(fs::exists(notOurs));

    (*made)->remove();
    EXPECT_FALSE(fs::exists(running.path()));
    if (before.empty()) {
        ::unsetenv("XDG_RUNTIME_DIR");
    } else {
        ::setenv("XDG_RUNTIME_DIR", before.c_str(), 1);
    }
}

}  // namespace
}  // namespace trevanik::main
