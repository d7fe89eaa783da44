// Browser messages that each hold one object of very many members, against the real program: the
// commits are answered within seconds, another console is answered at once meanwhile, and the
// schedule file they write loads again. Each member used to be compared with every one before it
// while decoding, so such a message took most of a minute of CPU.
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/main/trevanik_process.h"
#include "tests/support/wait/poll_until.h"

namespace trevanik::testing {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using webserver::testing::clientTextFrame;
using webserver::testing::parseServerFrames;
using webserver::testing::RawConn;

constexpr int kMembers = 80000;
// Far beyond what such a commit needs, far below the most of a minute it used to take.
constexpr auto kCommitAnswered = 10s;
constexpr auto kConsoleAnswered = 1s;

// A commit of about 1.2 MB: one program whose settings hold kMembers members.
std::string commitOfManyMembers() {
    std::string settings;
    for (int i = 0; i < kMembers; ++i) settings += fmt::format(R"({}"k{}":{})", i ? "," : "", i, i);
    return R"({"action":"commitSchedule","payload":{"version":"1.0","scheduleName":"main",)"
           R"("schedule":[{"id":"many","title":"Many settings","enabled":true,)"
           R"("source":{"name":"n","inputKind":"ffmpeg_source","uri":"/srv/media/film.mp4",)"
           R"("inputSettings":{)" +
           settings +
           R"(}},"timing":{"start":"2026-01-05T07:00:00+01:00","end":"2026-01-05T09:00:00+01:00"}}]}})";
}

// The first message of the connection whose text starts with `head`, waiting up to `limit`.
std::string messageStartingWith(RawConn& c, const std::string& head,
                                std::chrono::milliseconds limit) {
    auto find = [&](const std::string& bytes) {
        for (const std::string& text : parseServerFrames(bytes).texts) {
            if (text.starts_with(head)) return text;
        }
        return std::string();
    };
    return find(c.readUntil([&](const std::string& got) { return !find(got).empty(); }, limit));
}

TEST(HostileClients, CommitsOfObjectsWithVeryManyMembersAreAnsweredInSecondsAndBlockNoOne) {
    TrevanikProcess t("", scheduleDocument(2));
    ASSERT_TRUE(t.serves("127.0.0.1")) << t.output();
    ASSERT_TRUE(t.watchesSchedule());
    auto console = t.webSocket("127.0.0.9");
    ASSERT_NE(console, nullptr);

    const std::string commit = clientTextFrame(commitOfManyMembers());
    std::vector<std::unique_ptr<RawConn>> committers;
    for (int i = 0; i < 4; ++i) {
        committers.push_back(t.webSocket(fmt::format("127.0.0.{}", i + 2)));
        ASSERT_NE(committers.back(), nullptr);
    }
    // How long each commit took to be answered "commitSuccess"; none when it was not.
    std::vector<std::optional<Clock::duration>> answeredAfter(committers.size());
    std::atomic<std::size_t> sent = 0;
    std::vector<std::thread> threads;
    for (std::size_t i = 0; i < committers.size(); ++i) {
        threads.emplace_back([&, i] {
            const auto began = Clock::now();
            const bool whole = committers[i]->send(commit);
            ++sent;
            if (!whole) return;
            const std::string answer =
                messageStartingWith(*committers[i], R"({"action":"commit)", 2 * kCommitAnswered);
            if (answer == R"({"action":"commitSuccess","payload":{}})") {
                answeredAfter[i] = Clock::now() - began;
            }
        });
    }
    // Asked once the commits have arrived, while they are being decoded.
    ASSERT_TRUE(pollFor([&] { return sent == committers.size(); }, kPollLimit));
    const auto asked = Clock::now();
    ASSERT_TRUE(console->send(clientTextFrame(R"({"action":"getStatus","payload":{}})")));
    EXPECT_FALSE(messageStartingWith(*console, R"({"action":"currentStatus")", 20s).empty());
    EXPECT_LT(Clock::now() - asked, kConsoleAnswered);
    for (auto& thread : threads) thread.join();
    for (std::size_t i = 0; i < answeredAfter.size(); ++i) {
        ASSERT_TRUE(answeredAfter[i].has_value()) << "commit " << i << "\n" << t.output();
        EXPECT_LT(*answeredAfter[i], kCommitAnswered) << "commit " << i;
    }

    // The file they wrote loads again, and a browser gets it back whole.
    ASSERT_TRUE(t.waitFor("Successfully reloaded schedule into memory", 2)) << t.output();
    ASSERT_TRUE(console->send(clientTextFrame(R"({"action":"getSchedule","payload":{}})")));
    const std::string schedule =
        messageStartingWith(*console, R"({"action":"currentSchedule")", 20s);
    EXPECT_NE(schedule.find(fmt::format(R"("k{}":{})", kMembers - 1, kMembers - 1)),
              std::string::npos);
    EXPECT_EQ(t.count("task ended by a fault"), 0u);
    EXPECT_EQ(t.stop(), 0) << t.output();
}

}  // namespace
}  // namespace trevanik::testing
