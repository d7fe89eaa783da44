#include "backend/scheduler/schedule_lock.h"

#include <stdio.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "backend/scheduler/schedule_file.h"
#include "tests/scheduler/path_changes.h"
#include "tests/support/temp_dir/temp_dir.h"

namespace trevanik::scheduler {
namespace {

using trevanik::testing::moveName;
using trevanik::testing::pointLink;
using trevanik::testing::TempDir;
using trevanik::testing::writeText;

enum class Second { Starts, RefusedByThisProcess, RefusedOtherwise };

// What a second start on `path` meets, as another process.
Second secondStartOn(const std::string& path) {
    const pid_t first = ::getpid();
    const pid_t child = ::fork();
    if (child == 0) {
        ScheduleFileLock::Taken taken = ScheduleFileLock::take(path);
        if (taken.lock) ::_exit(0);
        ::_exit(taken.problem && taken.problem->held && taken.problem->holder == first ? 1 : 2);
    }
    int status = 0;
    if (child < 0 || ::waitpid(child, &status, 0) != child || !WIFEXITED(status)) {
        return Second::RefusedOtherwise;
    }
    switch (WEXITSTATUS(status)) {
        case 0: return Second::Starts;
        case 1: return Second::RefusedByThisProcess;
        default: return Second::RefusedOtherwise;
    }
}

struct LockCase {
    const char* name;
    const char* path;  // the first's schedule path, inside the test's folder
    // Changes what the path leads to; gets the test's folder and the first's lock.
    std::function<void(const TempDir&, ScheduleFileLock&)> change;
    const char* refusedOn;  // what a second start names, inside the test's folder
    const char* freeOn;     // one that it may start on; none: no such case
};

// The first holds the file the path leads to now, whatever path the second names it by, and only
// that file.
TEST(ScheduleFileLock, ASecondStartOnTheFileTheFirstServesNowIsRefusedByAnyPath) {
    const LockCase cases[] = {
        {"same path", "data/schedule.json", [](const TempDir&, ScheduleFileLock&) {},
         "data/schedule.json", "data/other.json"},
        {"symbolic link", "data/schedule.json",
         [](const TempDir& d, ScheduleFileLock&) {
             ASSERT_EQ(symlink("data/schedule.json", d.file("link.json").c_str()), 0);
         },
         "link.json", nullptr},
        {"hard link from another folder", "data/schedule.json",
         [](const TempDir& d, ScheduleFileLock&) {
             ASSERT_EQ(link(d.file("data/schedule.json").c_str(), d.file("b/linked.json").c_str()),
                       0);
         },
         "b/linked.json", "b/schedule.json"},
        // Before the lock follows: the lock file beside it still stands in the way.
        {"edit saved by a rename", "data/schedule.json",
         [](const TempDir& d, ScheduleFileLock&) {
             writeText(d / "data/.edit", "{}");
             moveName(d, "data/.edit", "data/schedule.json");
         },
         "data/schedule.json", nullptr},
        {"folder swapped and followed", "data/schedule.json",
         [](const TempDir& d, ScheduleFileLock& first) {
             moveName(d, "data", "data.old");
             moveName(d, "b", "data");
             first.follow();
         },
         "data/schedule.json", "data.old/schedule.json"},
        {"link pointed elsewhere and followed", "link.json",
         [](const TempDir& d, ScheduleFileLock& first) {
             pointLink(d, "link.json", "b/schedule.json");
             first.follow();
         },
         "b/schedule.json", "data/schedule.json"},
        // A commit's new file is locked before it is renamed into place, with no follow yet.
        {"hard link to a committed file", "data/schedule.json",
         [](const TempDir& d, ScheduleFileLock& first) {
             ASSERT_TRUE(writeFileAtomically(
                             d.file("data/schedule.json"), "[]",
                             [&](int fd, const std::string& path) { first.adopt(fd, path); })
                             .ok());
             // The replaced file's lock goes, the new one's stays.
             EXPECT_EQ(first.settle(true).size(), 1u);
             ASSERT_EQ(link(d.file("data/schedule.json").c_str(), d.file("b/linked.json").c_str()),
                       0);
         },
         "b/linked.json", "b/schedule.json"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        for (const char* file : {"data/schedule.json", "data/other.json", "b/schedule.json"}) {
            std::filesystem::create_directories((dir / file).parent_path());
            writeText(dir / file, "{}");
        }
        if (std::string(c.path) == "link.json") {
            ASSERT_EQ(symlink("data/schedule.json", dir.file("link.json").c_str()), 0);
        }
        ScheduleFileLock::Taken first = ScheduleFileLock::take(dir.file(c.path));
        ASSERT_NE(first.lock, nullptr);
        EXPECT_FALSE(first.problem.has_value());
        c.change(dir, *first.lock);
        EXPECT_EQ(secondStartOn(dir.file(c.refusedOn)), Second::RefusedByThisProcess);
        if (c.freeOn != nullptr) {
            EXPECT_EQ(secondStartOn(dir.file(c.freeOn)), Second::Starts);
        }
    }
}

// Where no lock file can be made beside it, the file itself is locked still.
TEST(ScheduleFileLock, AFolderWithoutRoomForTheLockFileStillLocksTheFile) {
    TempDir dir;
    writeText(dir / "schedule.json", "{}");
    // A folder in place of the lock file: it cannot be opened as one.
    std::filesystem::create_directory(dir / ".schedule.json.lock");
    ScheduleFileLock::Taken first = ScheduleFileLock::take(dir.file("schedule.json"));
    ASSERT_NE(first.lock, nullptr);
    EXPECT_FALSE(first.problem.has_value());
    EXPECT_EQ(secondStartOn(dir.file("schedule.json")), Second::RefusedByThisProcess);
}

}  // namespace
}  // namespace trevanik::scheduler
