// trevanik killed outright in the middle of commits: the schedule file stays whole every time,
// and no temporary file of a commit outlives the next start.
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/webserver/internal/websocket/commit_rate.h"
#include "tests/main/trevanik_process.h"

namespace trevanik::testing {
namespace {

using webserver::testing::clientTextFrame;

// The temporary files of commits to schedule.json in the folder.
std::vector<std::string> temporaryFiles(const std::filesystem::path& folder) {
    std::vector<std::string> names;
    for (const auto& e : std::filesystem::directory_iterator(folder)) {
        const std::string name = e.path().filename();
        if (name.rfind(".schedule.json.tmp-", 0) == 0) names.push_back(name);
    }
    return names;
}

TEST(KilledDuringCommits, TheScheduleStaysWholeAndTheNextStartRemovesTheLeftovers) {
    const std::string document = scheduleDocument(300);  // about 150 KB as sent
    TrevanikProcess t("", document);
    // Commits back to back, as many as the commit rule lets one connection make in a row, on
    // connections of addresses of their own.
    std::string flood;
    for (int i = 0; i < webserver::websocket::kCommitsPerConnection.burst; ++i) {
        flood += clientTextFrame(R"({"action":"commitSchedule","payload":)" + document + "}");
    }
    std::size_t roundsWithLeftovers = 0;
    std::vector<std::string> left;
    for (std::size_t round = 0; round < 6; ++round) {
        ASSERT_TRUE(t.serves("127.0.0.1")) << t.output();
        // Leftovers go before the first load of the schedule.
        ASSERT_TRUE(t.waitFor("Reloading schedule from file")) << t.output();
        EXPECT_EQ(t.count("Removed temporary file of an interrupted commit"), left.size())
            << t.output();
        EXPECT_EQ(temporaryFiles(t.folder()), std::vector<std::string>{}) << "round " << round;

        std::vector<std::unique_ptr<webserver::testing::RawConn>> conns;
        std::vector<std::future<bool>> senders;
        for (int i = 0; i < 8; ++i) {
            conns.push_back(t.webSocket("127.0.0." + std::to_string(2 + i)));
            ASSERT_NE(conns.back(), nullptr);
            senders.push_back(std::async(std::launch::async,
                                         [&c = *conns.back(), &flood] { return c.send(flood); }));
        }
        // Each round is killed a commit later than the one before.
        ASSERT_TRUE(t.waitFor("Successfully wrote new schedule to file", round + 1)) << t.output();
        t.kill();
        for (auto& sender : senders) sender.get();  // the connection broke, or all was sent
        conns.clear();

        const std::string schedule = readFile(t.folder() / "schedule.json");
        EXPECT_TRUE(nlohmann::json::accept(schedule)) << "round " << round;
        left = temporaryFiles(t.folder());
        if (!left.empty()) ++roundsWithLeftovers;
        if (round == 0) {
            // Whether a kill meets a commit halfway is up to the machine: one left as a killed
            // commit leaves it makes sure the next start has one to remove.
            const std::string name = ".schedule.json.tmp-K1lled";
            std::ofstream(t.folder() / name) << document.substr(0, document.size() / 2);
            left.push_back(name);
        }
        t.restart();
    }
    ASSERT_TRUE(t.waitFor("Successfully reloaded schedule into memory")) << t.output();
    EXPECT_EQ(temporaryFiles(t.folder()), std::vector<std::string>{});
    RecordProperty("rounds_with_leftovers", static_cast<int>(roundsWithLeftovers));
    EXPECT_EQ(t.stop(), 0);
}

}  // namespace
}  // namespace trevanik::testing
