// The browser's temporary profile folders: a run's own for its life, and the clean-up at the next
// start of what runs that were killed outright left behind, against everything else that a shared
// temporary folder may hold under a similar name.
#include "parvolet/browser/chromium/profile_folder.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <functional>

#include <gtest/gtest.h>

#include "test_support.h"
#include "tests/support/threads/waiting_thread.h"

namespace parvolet {
namespace {

namespace fs = std::filesystem;
using browser::chromium::ProfileFolder;
using browser::chromium::removeStaleProfileFolders;

// The number of a process that has ended and been collected.
pid_t endedProcess() {
    const pid_t child = ::fork();
    if (child == 0) ::_exit(0);
    ::waitpid(child, nullptr, 0);
    return child;
}

// A folder that holds a little of everything a browser profile does.
void fillProfile(const fs::path& folder) {
    fs::create_directories(folder / "Default" / "Cache");
    test::writeFile((folder / "Default" / "Preferences").string(), "{}");
    fs::create_symlink("nowhere-123", folder / "SingletonLock");
}

TEST(ProfileFolder, IsTheRunsOwnForItsLife) {
    test::TempDir parent;
    std::string error;
    std::string path;
    {
        const auto profile = ProfileFolder::create(parent.path(), error);
        ASSERT_TRUE(profile) << error;
        path = profile->path();
        EXPECT_EQ(fs::path(path).parent_path(), parent.path());
        EXPECT_EQ(fs::path(path).filename().string().rfind(
                      "parvolet-chromium-" + std::to_string(::getpid()) + "-", 0),
                  0u)
            << path;
        // The browser's own temporary files go inside it, and with it.
        EXPECT_EQ(profile->temporaryDir(), path + "/tmp");
        // So do its home and runtime folders, which only their owner may enter.
        for (const std::string& inside :
             {profile->temporaryDir(), profile->homeDir(), profile->runtimeDir()}) {
            EXPECT_TRUE(fs::is_directory(inside)) << inside;
            EXPECT_EQ(fs::status(inside).permissions(), fs::perms::owner_all) << inside;
        }
        fillProfile(path);
        fs::create_directory(profile->temporaryDir() + "/org.chromium.Chromium.abc123");
        // A browser whose temporary folder is the parent keeps its socket's folder beside the
        // profile: that one goes with it, another of its kind stays.
        const auto socketFolder = fs::path(parent.path()) / "org.chromium.Chromium.sock12";
        fs::create_directory(socketFolder);
        fs::create_symlink(socketFolder / "SingletonSocket", fs::path(path) / "SingletonSocket");
        fs::create_directory(parent.file("org.chromium.Chromium.other1"));
        // Another run that starts meanwhile leaves it alone.
        EXPECT_EQ(removeStaleProfileFolders(parent.path()), std::vector<std::string>{});
        EXPECT_TRUE(fs::exists(path));
    }
    EXPECT_FALSE(fs::exists(path));
    EXPECT_FALSE(fs::exists(parent.file("org.chromium.Chromium.sock12")));
    EXPECT_TRUE(fs::exists(parent.file("org.chromium.Chromium.other1")));
    EXPECT_FALSE(ProfileFolder::create(parent.file("missing"), error));
    EXPECT_NE(error.find("missing"), std::string::npos) << error;
}

TEST(ProfileFolder, OnlyTheFoldersOfRunsThatEndedAreRemoved) {
    const std::string dead = std::to_string(endedProcess());
    // A process that goes on throughout: the one that runs this test.
    const std::string alive = std::to_string(::getppid());
    const std::string own = std::to_string(::getpid());
    struct Case {
        std::string name;
        std::string entry;
        std::function<void(const fs::path& entry, const fs::path& outside)> make;
        bool removed;
    };
    const auto folder = [](const fs::path& entry, const fs::path&) { fillProfile(entry); };
    // Before any process that runs now started.
    const auto madeLongAgo = [](const fs::path& entry, const fs::path&) {
        fillProfile(entry);
        fs::last_write_time(entry, fs::file_time_type::clock::now() - std::chrono::years(20));
    };
    trevanik::testing::WaitingThread thread;
    int heldLock = -1;
    const std::vector<Case> cases = {
        {"left by a run that ended", "parvolet-chromium-" + dead + "-a1B2c3", folder, true},
        {"left by a run that ended, with a link out of it", "parvolet-chromium-" + dead + "-Zz9Yy8",
         [](const fs::path& entry, const fs::path& outside) {
             fillProfile(entry);
             fs::create_directory_symlink(outside, entry / "Default" / "outside");
         },
         true},
        {"left by a run that ended, its socket's folder elsewhere",
         "parvolet-chromium-" + dead + "-S0ck3t",
         [](const fs::path& entry, const fs::path& outside) {
             fillProfile(entry);
             fs::create_symlink(outside / "org.chromium.Chromium.away11" / "SingletonSocket",
                                entry / "SingletonSocket");
         },
         true},
        {"just made by a run that goes on, not yet locked",
         "parvolet-chromium-" + alive + "-qwerty", folder, false},
        {"left by an earlier process with this one's number",
         "parvolet-chromium-" + own + "-s4m3Nr", folder, true},
        // A container started again with the folder kept: the number has come again.
        {"left by a run whose number is now a process started after it",
         "parvolet-chromium-" + alive + "-l4t3rP", madeLongAgo, true},
        {"left by a run whose number is now a thread of this process",
         "parvolet-chromium-" + std::to_string(thread.id()) + "-thr34d", folder, true},
        {"locked by a run whose process is not seen from here",
         "parvolet-chromium-" + dead + "-lock3d",
         [&](const fs::path& entry, const fs::path&) {
             fillProfile(entry);
             heldLock = ::open(entry.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
             ASSERT_EQ(::flock(heldLock, LOCK_EX), 0);
         },
         false},
        {"a link of that name to a folder", "parvolet-chromium-" + dead + "-l1nked",
         [](const fs::path& entry, const fs::path& outside) {
             fs::create_directory_symlink(outside, entry);
         },
         false},
        {"a file of that name", "parvolet-chromium-" + dead + "-f1l3ss",
         [](const fs::path& entry, const fs::path&) { test::writeFile(entry.string(), "x"); },
         false},
        {"an older run's, without a process number", "parvolet-chromium-Nj9NWt", folder, false},
        {"a test's output folder", "parvolet-chromium-test-Ab12Cd", folder, false},
        {"five letters after the number", "parvolet-chromium-" + dead + "-abcde", folder, false},
        {"no number", "parvolet-chromium--abcdef", folder, false},
        {"another program's", "chromium-" + dead + "-abcdef", folder, false},
    };
    test::TempDir parent;
    test::TempDir outside;
    test::writeFile(outside.file("keep"), "kept");
    fs::create_directory(outside.file("org.chromium.Chromium.away11"));
    std::vector<std::string> expected;
    for (const auto& item : cases) {
        item.make(fs::path(parent.path()) / item.entry, outside.path());
        if (item.removed) expected.push_back(parent.file(item.entry));
    }
    if (::geteuid() == 0) {  // only root can give a folder to another user
        const auto entry = fs::path(parent.path()) / ("parvolet-chromium-" + dead + "-0thEr1");
        fillProfile(entry);
        ASSERT_EQ(::chown(entry.c_str(), 65534, 65534), 0);
    }
    auto removed = removeStaleProfileFolders(parent.path());
    std::sort(removed.begin(), removed.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(removed, expected);
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        EXPECT_EQ(fs::exists(fs::symlink_status(parent.file(item.entry))), !item.removed);
    }
    EXPECT_EQ(test::readFile(outside.file("keep")), "kept");
    EXPECT_TRUE(fs::exists(outside.file("org.chromium.Chromium.away11")));
    EXPECT_EQ(fs::exists(parent.file("parvolet-chromium-" + dead + "-0thEr1")), ::geteuid() == 0);
    ::close(heldLock);
}

}  // namespace
}  // namespace parvolet
