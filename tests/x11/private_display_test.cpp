// The private X display with the real Xvfb: only the cookie's holder gets in, a grab reads the
// screen through shared memory, and nothing of the display is left once it ends.
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "platform/linux/x11/private_display.h"
#include "platform/linux/x11/screen_grabber.h"
#include "tests/support/temp_dir/temp_dir.h"

namespace {

using platform::x11::DisplayOptions;
using platform::x11::PrivateDisplay;
using platform::x11::ScreenGrabber;

constexpr const char* xvfb = "/usr/bin/Xvfb";

// Whether a socket of that name listens in the abstract namespace ("@name").
bool abstractSocketListens(const std::string& name) {
    return trevanik::testing::readFile("/proc/net/unix").find(" @" + name + "\n") !=
           std::string::npos;
}

DisplayOptions smallScreen(const trevanik::testing::TempDir& folder) {
    DisplayOptions options;
    options.program = xvfb;
    options.width = 64;
    options.height = 48;
    options.authFile = folder.file("xauthority");
    return options;
}

TEST(PrivateDisplay, OnlyTheCookiesHolderReadsTheScreen) {
    if (::access(xvfb, X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
    trevanik::testing::TempDir folder;
    auto display = PrivateDisplay::start(smallScreen(folder));
    ASSERT_TRUE(display) << display.error().text();
    ASSERT_EQ((*display)->name().rfind(':', 0), 0u);
    EXPECT_EQ(std::filesystem::status((*display)->authFile()).permissions() &
                  std::filesystem::perms::group_all,
              std::filesystem::perms::none);

    auto grabber = ScreenGrabber::connect((*display)->name(), (*display)->cookie());
    ASSERT_TRUE(grabber) << grabber.error().text();
    EXPECT_EQ((*grabber)->screenWidth(), 64);
    EXPECT_EQ((*grabber)->screenHeight(), 48);

    struct Case {
        int x, y, width, height;
        bool ok;
        int gotWidth, gotHeight;
    };
    const Case cases[] = {
        {0, 0, 64, 48, true, 64, 48},   // the whole screen
        {10, 8, 20, 10, true, 20, 10},  // a part of it
        {50, 40, 64, 48, true, 14, 8},  // cut at the screen's edge
        {70, 0, 10, 10, false, 0, 0},   // beside the screen
        {0, 0, 0, 10, false, 0, 0},     // nothing
    };
    for (const Case& c : cases) {
        auto picture = (*grabber)->grab(c.x, c.y, c.width, c.height);
        ASSERT_EQ(picture.ok(), c.ok) << c.x << "," << c.y << " " << c.width << "x" << c.height;
        if (!c.ok) continue;
        EXPECT_EQ(picture->width, c.gotWidth);
        EXPECT_EQ(picture->height, c.gotHeight);
        EXPECT_EQ(picture->stride, c.gotWidth * 4);
        EXPECT_NE(picture->pixels, nullptr);
    }

    auto wrongCookie = (*display)->cookie();
    wrongCookie[0] ^= 0xFF;
    EXPECT_FALSE(ScreenGrabber::connect((*display)->name(), wrongCookie));
    EXPECT_FALSE(ScreenGrabber::connect((*display)->name(), {}));
}

TEST(PrivateDisplay, NothingOfItIsLeftOnceItEnds) {
    if (::access(xvfb, X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
    trevanik::testing::TempDir folder;
    std::string number;
    std::string authFile;
    {
        auto display = PrivateDisplay::start(smallScreen(folder));
        ASSERT_TRUE(display) << display.error().text();
        number = (*display)->name().substr(1);
        authFile = (*display)->authFile();
        // Its socket is an abstract one: there is no file to leave behind.
        ASSERT_TRUE(abstractSocketListens("/tmp/.X11-unix/X" + number));
        ASSERT_TRUE(std::filesystem::exists(authFile));
    }
    EXPECT_FALSE(abstractSocketListens("/tmp/.X11-unix/X" + number));
    EXPECT_FALSE(std::filesystem::exists(authFile));
}

// What a command prints on standard output and standard error.
std::string outputOf(const std::string& command) {
    std::string output;
    FILE* pipe = ::popen((command + " 2>&1").c_str(), "r");
    if (pipe == nullptr) return output;
    char buffer[4096];
    for (size_t n; (n = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) output.append(buffer, n);
    ::pclose(pipe);
    return output;
}

struct RemovedAtEnd {
    std::string path;
    ~RemovedAtEnd() { std::filesystem::remove(path); }
};

// A lock's text: the process number as X servers write it.
std::string lockText(pid_t pid) {
    char text[16];
    std::snprintf(text, sizeof text, "%10d\n", static_cast<int>(pid));
    return text;
}

std::string lockFile(int number) {
    return "/tmp/.X" + std::to_string(number) + "-lock";
}

// The display's number is claimed as X servers claim theirs: a lock file that names this process
// while the display lasts. A number that another server has locked is passed over, one whose
// lock names a process that has died is taken over, and an X server started later on the
// display's number refuses it.
TEST(PrivateDisplay, ItsNumberIsLockedAsXServersLockTheirs) {
    if (::access(xvfb, X_OK) != 0) GTEST_SKIP() << "Xvfb is not installed";
    trevanik::testing::TempDir folder;
    // Numbers of this test's own: the first locked by a run that was killed outright, the
    // second by another server.
    const int first = 700 + static_cast<int>(::getpid() % 200);
    ASSERT_FALSE(std::filesystem::exists(lockFile(first)));
    ASSERT_FALSE(std::filesystem::exists(lockFile(first + 1)));
    const pid_t dead = ::fork();
    if (dead == 0) ::_exit(0);
    ASSERT_EQ(::waitpid(dead, nullptr, 0), dead);
    std::ofstream(lockFile(first)) << lockText(dead);
    std::ofstream(lockFile(first + 1)) << lockText(::getppid());
    const RemovedAtEnd staleLock{lockFile(first)};
    const RemovedAtEnd othersLock{lockFile(first + 1)};
    DisplayOptions options = smallScreen(folder);
    options.firstDisplayNumber = first;
    {
        auto display = PrivateDisplay::start(options);
        auto second = PrivateDisplay::start(options);
        ASSERT_TRUE(display) << display.error().text();
        ASSERT_TRUE(second) << second.error().text();
        EXPECT_EQ((*display)->name(), ":" + std::to_string(first));
        EXPECT_GT(std::stoi((*second)->name().substr(1)), first + 1);
        EXPECT_EQ(trevanik::testing::readFile(lockFile(first)), lockText(::getpid()));
        EXPECT_NE(outputOf("timeout 10 " + std::string(xvfb) + " :" + std::to_string(first) +
                           " -nolisten tcp -nolisten unix")
                      .find("Server is already active for display " + std::to_string(first)),
                  std::string::npos);
    }
    EXPECT_FALSE(std::filesystem::exists(lockFile(first)));
    EXPECT_EQ(trevanik::testing::readFile(lockFile(first + 1)), lockText(::getppid()));
}

TEST(PrivateDisplay, AServerThatCannotStartIsToldWithoutWaiting) {
    trevanik::testing::TempDir folder;
    DisplayOptions options = smallScreen(folder);
    options.program = "/bin/false";
    const auto started = std::chrono::steady_clock::now();
    auto display = PrivateDisplay::start(options);
    ASSERT_FALSE(display);
    EXPECT_NE(display.error().text().find("ended before it took connections"), std::string::npos)
        << display.error().text();
    EXPECT_LT(std::chrono::steady_clock::now() - started, options.startLimit);
    EXPECT_FALSE(std::filesystem::exists(options.authFile));
}

}  // namespace
