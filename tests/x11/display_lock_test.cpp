// The display number's lock in a lock folder of the test's own: which locks found there are taken
// over and which are left alone.
#include "platform/linux/x11/display_lock.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "tests/support/child_process/child_process.h"
#include "tests/support/temp_dir/temp_dir.h"
#include "tests/support/threads/waiting_thread.h"
#include "tests/support/wait/poll_until.h"

namespace platform::x11 {
namespace {

// A lock's text: the process number as X servers write it.
std::string lockText(pid_t pid) {
    char text[16];
    std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
    return text;
}

std::vector<std::string> namesIn(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder)) {
        names.push_back(entry.path().filename());
    }
    std::sort(names.begin(), names.end());
    return names;
}

// A socket bound to the display's abstract name, as an X server that made no socket file has.
class AbstractDisplaySocket {
  public:
    explicit AbstractDisplaySocket(int number) : fd(::socket(AF_UNIX, SOCK_STREAM, 0)) {
        const std::string name = "/tmp/.X11-unix/X" + std::to_string(number);
        sockaddr_un address{};
        address.sun_family = AF_UNIX;
        std::memcpy(address.sun_path + 1, name.data(), name.size());
        const auto length =
            static_cast<socklen_t>(offsetof(sockaddr_un, sun_path) + 1 + name.size());
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0) << name;
        EXPECT_EQ(::listen(fd, 1), 0);
    }
    AbstractDisplaySocket(const AbstractDisplaySocket&) = delete;
    AbstractDisplaySocket& operator=(const AbstractDisplaySocket&) = delete;
    ~AbstractDisplaySocket() { ::close(fd); }

  private:
    int fd;
};

// Dates a lock back to long before any process that runs now started.
void writtenLongAgo(const std::string& path) {
    std::filesystem::last_write_time(
        path, std::filesystem::file_time_type::clock::now() - std::chrono::years(20));
}

pid_t deadProcess() {
    const pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    EXPECT_EQ(::waitpid(dead, nullptr, 0), dead);
    return dead;
}

// A lock's number says who owns it only while it is a process that started before the lock: a
// container's first process finds the locks of its earlier run (killed outright, /tmp kept) naming
// the numbers of itself, of its threads and of processes it has started since. Such a lock is
// taken over unless a live claim holds it or it is another user's; a lock whose process has gone
// is taken over, as X servers take it over. None is taken over while an X server listens on the
// display's socket (its process may live in another PID namespace).
TEST(DisplayLock, LocksOfRunsThatHaveEndedAreTakenOverAndNoOtherIs) {
    // Numbers of this test's own, far from those of running X servers and displays.
    const int first = 3000 + static_cast<int>(::getpid() % 1000) * 2;
    ASSERT_NE(::getppid(), 1) << "the test's parent must be a live process of its own";
    trevanik::testing::WaitingThread thread;
    struct Case {
        std::string name;
        pid_t owner;
        bool taken;
        bool othersFile = false;
        bool listening = false;
        // Written long before any process that runs now started.
        bool longAgo = false;
    };
    const Case cases[] = {
        {.name = "an earlier run's that names this process's number",
         .owner = ::getpid(),
         .taken = true},
        {.name = "an earlier run's that names process 1",
         .owner = 1,
         .taken = true,
         .longAgo = true},
        {.name = "one written since process 1 started that names it", .owner = 1, .taken = false},
        {.name = "one whose process has died", .owner = deadProcess(), .taken = true},
        {.name = "one whose process lives", .owner = ::getppid(), .taken = false},
        {.name = "one whose number is now a process started after it",
         .owner = ::getppid(),
         .taken = true,
         .longAgo = true},
        {.name = "one whose number is now a thread of this process",
         .owner = thread.id(),
         .taken = true},
        {.name = "another user's that names process 1",
         .owner = 1,
         .taken = false,
         .othersFile = true,
         .longAgo = true},
        {.name = "another user's that names this process's number",
         .owner = ::getpid(),
         .taken = false,
         .othersFile = true},
        {.name = "one that names process 1 of a display whose server listens",
         .owner = 1,
         .taken = false,
         .listening = true,
         .longAgo = true},
        {.name = "one whose process seems gone, of a display whose server listens",
         .owner = deadProcess(),
         .taken = false,
         .listening = true},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        if (item.othersFile && ::geteuid() != 0) {
            std::printf("skipped without root (a file of another user): %s\n", item.name.c_str());
            continue;
        }
        trevanik::testing::TempDir folder;
        const std::string lock = folder.file(".X" + std::to_string(first) + "-lock");
        trevanik::testing::writeText(lock, lockText(item.owner));
        if (item.longAgo) writtenLongAgo(lock);
        if (item.othersFile) {
            ASSERT_EQ(::chown(lock.c_str(), 65534, 65534), 0);
        }
        std::optional<AbstractDisplaySocket> server;
        if (item.listening) server.emplace(first);
        {
            auto claimed = DisplayLock::claim(first, 2, folder.path());
            ASSERT_TRUE(claimed) << claimed.error().text();
            EXPECT_EQ(claimed->number(), item.taken ? first : first + 1);
            EXPECT_EQ(trevanik::testing::readFile(claimed->path()), lockText(::getpid()));
            // Nothing but the locks: no file taken aside or half written is left.
            EXPECT_EQ(namesIn(folder.path()).size(), item.taken ? 1u : 2u);
        }
        EXPECT_EQ(namesIn(folder.path()),
                  item.taken ? std::vector<std::string>{}
                             : std::vector<std::string>{".X" + std::to_string(first) + "-lock"});
        if (!item.taken) {
            EXPECT_EQ(trevanik::testing::readFile(lock), lockText(item.owner));
        }
    }
}

// A live claim names this process's number too, and is held locked: it is never taken over by
// a claim of the same number.
TEST(DisplayLock, ALiveClaimIsNeverTakenOverByOneOfTheSameNumber) {
    const int first = 3000 + static_cast<int>(::getpid() % 1000) * 2;
    trevanik::testing::TempDir folder;
    auto held = DisplayLock::claim(first, 2, folder.path());
    ASSERT_TRUE(held) << held.error().text();
    ASSERT_EQ(held->number(), first);
    auto second = DisplayLock::claim(first, 2, folder.path());
    ASSERT_TRUE(second) << second.error().text();
    EXPECT_EQ(second->number(), first + 1);
    EXPECT_EQ(trevanik::testing::readFile(held->path()), lockText(::getpid()));
    auto third = DisplayLock::claim(first, 2, folder.path());
    EXPECT_FALSE(third);
}

// The first process of a PID namespace (a container's), killed outright and started again with
// the lock folder kept, four times: each start takes over the lock that the one before left,
// which names process 1 as its own does, and no other lock is left.
TEST(DisplayLock, AFirstProcessKilledOutrightTakesItsLockOverWhenStartedAgain) {
    if (std::system("unshare --pid --fork true >/dev/null 2>&1") != 0) {
        GTEST_SKIP() << "no PID namespace of its own can be made here (it takes root)";
    }
    const int first = 3000 + static_cast<int>(::getpid() % 1000) * 2;
    const std::string lockName = ".X" + std::to_string(first) + "-lock";
    trevanik::testing::TempDir folder;
    for (int start = 1; start <= 4; ++start) {
        SCOPED_TRACE("start " + std::to_string(start));
        trevanik::testing::ChildOptions options;
        options.argv = {"unshare",
                        "--pid",
                        "--fork",
                        DISPLAY_LOCK_CLAIMER,
                        folder.path().string(),
                        std::to_string(first)};
        options.out = trevanik::testing::ChildOutput::capture();
        options.err = trevanik::testing::ChildOutput::likeStandardOutput();
        auto started = trevanik::testing::ChildProcess::start(options);
        ASSERT_TRUE(started) << started.error().text();
        auto& child = **started;
        ASSERT_TRUE(child.readUntil([&] { return child.out().find('\n') != std::string::npos; },
                                    std::chrono::seconds(30)))
            << child.out();
        EXPECT_EQ(child.out(), "claimed :" + std::to_string(first) + " as process 1\n");
        // Killed outright, with everything in its namespace; the lock file stays ...
        child.signalGroup(SIGKILL);
        ASSERT_TRUE(child.waitExit(std::chrono::seconds(30)));
        // ... and is free once the claimer has gone.
        ASSERT_TRUE(trevanik::testing::pollUntil(
            [&] {
                const int fd = ::open(folder.file(lockName).c_str(), O_RDONLY | O_CLOEXEC);
                const bool free = fd >= 0 && ::flock(fd, LOCK_EX | LOCK_NB) == 0;
                if (fd >= 0) ::close(fd);
                return free;
            },
            std::chrono::seconds(30), "the killed claimer to be gone"));
        EXPECT_EQ(namesIn(folder.path()), std::vector<std::string>{lockName});
        EXPECT_EQ(trevanik::testing::readFile(folder.file(lockName)), lockText(1));
    }
}

}  // namespace
}  // namespace platform::x11
