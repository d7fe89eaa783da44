// What clients can make the real program log: three floods at once for 20 s (previews of an
// address of 200 KB, connections that open and close, commits that are refused) leave the console
// and the log file under 1 MB each, and the log file keeps its history.
#include <atomic>
#include <chrono>
#include <filesystem>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "tests/main/trevanik_process.h"

namespace trevanik::testing {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using webserver::testing::clientCloseFrame;
using webserver::testing::clientTextFrame;

constexpr auto kFlood = 20s;
constexpr std::uintmax_t kMostGrowth = 1'000'000;

std::string message(const std::string& action, const std::string& payload) {
    return clientTextFrame(R"({"action":")" + action + R"(","payload":)" + payload + "}");
}

TEST(HostileClients, FloodsOfClientLinesLeaveTheConsoleAndTheLogFileSmallAndTheHistoryInPlace) {
    TrevanikProcess t("", scheduleDocument(2), {}, R"("paths": {"logFile": "trevanik.log"})");
    ASSERT_TRUE(t.serves("127.0.0.1")) << t.output();
    ASSERT_TRUE(t.waitFor("Successfully reloaded schedule into memory"));
    const fs::path logFile = t.folder() / "trevanik.log";
    const fs::path console = t.folder() / "output.txt";
    const auto logAtStart = fs::file_size(logFile);
    const auto consoleAtStart = fs::file_size(console);

    std::atomic<bool> over{false};
    std::atomic<int> previews{0}, closes{0}, commits{0};
    std::vector<std::thread> floods;
    // Four browsers that ask for previews of an address too long to start.
    const std::string preview =
        message("startPreview", R"({"inputKind":"ffmpeg_source","uri":"/srv/)" +
                                    std::string(200 * 1024, 'a') + R"("})");
    for (int i = 0; i < 4; ++i) {
        floods.emplace_back([&] {
            auto c = t.webSocket("127.0.0.3");
            while (c && !over && c->send(preview) &&
                   c->readUntil("previewError", 10s).find("previewError") != std::string::npos) {
                ++previews;
            }
        });
    }
    // A loop that opens a connection and closes it, normally and with a code of its own.
    floods.emplace_back([&] {
        for (int code = 1000; !over; code = code == 1000 ? 4000 : 1000) {
            auto c = t.webSocket("127.0.0.4");
            if (!c || !c->send(clientCloseFrame(code))) return;
            c->readUntilClosed(5s);
            ++closes;
        }
    });
    // Commits that are refused: no list under "schedule".
    floods.emplace_back([&] {
        const std::string refused =
            message("commitSchedule", R"({"version":"1.0","schedule":"none"})");
        auto c = t.webSocket("127.0.0.5");
        while (c && !over && c->send(refused) &&
               c->readUntil("commitError", 10s).find("commitError") != std::string::npos) {
            ++commits;
        }
    });
    std::this_thread::sleep_for(kFlood);  // the flood's length, not a wait for an event
    over = true;
    for (auto& f : floods) f.join();

    const auto consoleGrowth = fs::file_size(console) - consoleAtStart;
    const auto logGrowth = fs::file_size(logFile) - logAtStart;
    std::cout << "previews " << previews << ", closes " << closes << ", commits " << commits
              << "; console grew by " << consoleGrowth << " bytes, the log file by " << logGrowth
              << '\n';
    // Each flood went on all the time.
    EXPECT_GT(previews, 40);
    EXPECT_GT(closes, 40);
    EXPECT_GT(commits, 40);
    EXPECT_LT(consoleGrowth, kMostGrowth);
    EXPECT_LT(logGrowth, kMostGrowth);
    for (const auto& entry : fs::directory_iterator(t.folder())) {
        EXPECT_FALSE(entry.path().filename().string().starts_with("trevanik-"))
            << "rotated: " << entry.path();
    }
    // A refused commit is not said to be written.
    EXPECT_EQ(t.count("Committing new schedule to file"), 0u);

    ASSERT_EQ(t.stop(), 0);
    // What was held back is said, by the end at the latest, and the operator's lines all came.
    EXPECT_GE(t.count("linesHeldBack="), 1u);
    EXPECT_EQ(t.count("Application shutdown complete."), 1u);
}

}  // namespace
}  // namespace trevanik::testing
