// What clients can make the log hold: their text cut short, their lines within one budget a
// minute with the lines held back said once, and the log file's notices about a full disk.
#include "backend/logger/client_lines.h"

#include <deque>
#include <filesystem>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/logger/logger.h"
#include "backend/logger/reporting_writer.h"
#include "tests/logger/stdout_lines.h"
#include "tests/support/peer_key/peer_key.h"
#include "tests/support/temp_dir/temp_dir.h"
#include "tests/support/wait/manual_clock.h"

namespace trevanik::logger {
namespace {

using namespace std::chrono_literals;
using ::testing::ElementsAre;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using trevanik::testing::ManualClock;
using trevanik::testing::peerKey;
using trevanik::testing::readLines;
using trevanik::testing::stdoutLines;
using trevanik::testing::TempDir;

// The console's lines without their time.
std::vector<std::string> untimed(std::vector<std::string> lines) {
    for (auto& l : lines) l = l.substr(l.find(']') + 2);
    return lines;
}

TEST(ClientText, IsCutAfterItsFirstBytesWithItsFullLengthAndNeverInsideACharacter) {
    const std::string ascii(204800, 'a');
    // "é" is two bytes: the 256th byte would end inside the 128th of them.
    std::string accented = "x";
    while (accented.size() < 400) accented += "é";
    const struct {
        std::string text;
        std::string want;
    } cases[] = {
        {"", ""},
        {std::string(256, 'a'), std::string(256, 'a')},
        {std::string(257, 'a'), std::string(256, 'a') + "… (257 bytes)"},
        {ascii, std::string(256, 'a') + "… (204800 bytes)"},
        {accented, accented.substr(0, 255) + "… (" + std::to_string(accented.size()) + " bytes)"},
    };
    for (const auto& c : cases) EXPECT_EQ(clientText(c.text), c.want) << c.text.size();
}

// Each address spends a share of its own, within one total for all; an address's first commit and
// first preview of a minute are told whatever is spent; what is held back is said by address and
// kind once the minute is over. Two addresses are told apart, later ones share one share.
TEST(ClientLines, EachAddressSpendsItsOwnShareAndWhatIsHeldBackIsSaidByAddressAfterTheMinute) {
    ManualClock clock;
    LoggerOptions options;
    options.clientLines = {5, 100'000, 3, 100'000, 2};
    options.now = clock.function();
    TempDir dir;
    const auto file = dir / "trevanik.log";
    const auto console = stdoutLines([&] {
        auto log =
            Logger::NewLogger({}, Level::Debug, Level::Debug, Level::Debug, file.string(), options)
                ->WithModule("websocket");
        // Its share is three lines: the next three are held back, and no other address pays.
        for (int i = 0; i < 6; ++i) {
            log->ClientInfo({peerKey("127.66.6.6:4000"), ClientKind::Connection},
                            "WebSocket connected", "n", i);
        }
        log->ClientDebug({peerKey("10.0.0.2")}, "Routing 'getStatus' command");
        log->Info("Successfully switched program.");  // the operator's own: never held
        clock.advance(59s);                           // still the first minute
        log->ClientDebug({peerKey("10.0.0.3")}, "Routing 'getStatus' command", "n",
                         1);  // the fifth
        // Over the total: the later addresses' one share is still below its fair part of the
        // total (a third of it), then at it.
        log->ClientDebug({peerKey("10.0.0.4")}, "Routing 'getStatus' command", "n", 2);
        log->ClientDebug({peerKey("10.0.0.4")}, "Routing 'getStatus' command", "n", 3);
        // With its share and the total spent, its first commit and first preview are told.
        for (int i = 0; i < 2; ++i) {
            log->ClientInfo({peerKey("127.66.6.6"), ClientKind::Commit},
                            "Committing new schedule to file", "n", i);
            log->ClientInfo({peerKey("127.66.6.6"), ClientKind::Preview}, "Starting preview", "uri",
                            "/srv/" + std::to_string(i));
        }
        clock.advance(1s);
        log->Info("OBS connected");  // the first line of a new minute says what was held
        ASSERT_TRUE(log->Close().ok());
    });
    const std::string held =
        "WARN [logger]: Clients set off more log lines than a minute allows; lines were held back";
    EXPECT_THAT(
        untimed(console),
        ElementsAre("INFO [websocket]: WebSocket connected n=0",
                    "INFO [websocket]: WebSocket connected n=1",
                    "INFO [websocket]: WebSocket connected n=2",
                    "DEBUG [websocket]: Routing 'getStatus' command",
                    "INFO [websocket]: Successfully switched program.",
                    "DEBUG [websocket]: Routing 'getStatus' command n=1",
                    "DEBUG [websocket]: Routing 'getStatus' command n=2",
                    "INFO [websocket]: Committing new schedule to file n=0",
                    "INFO [websocket]: Starting preview uri=/srv/0",
                    held + " heldBack=127.66.6.6: 3 connections, 1 commit, 1 preview held back "
                           "linesHeldBack=5",
                    held + " heldBack=(other addresses): 1 other line held back linesHeldBack=1",
                    "INFO [websocket]: OBS connected"));
    // The file has the same lines, what was held back with them.
    const auto lines = readLines(file);
    ASSERT_EQ(lines.size(), 13u);
    EXPECT_THAT(lines[10], HasSubstr("[WARN] Clients set off more log lines than a minute allows; "
                                     "lines were held back module=logger heldBack=127.66.6.6: 3 "
                                     "connections, 1 commit, 1 preview held back linesHeldBack=5"));
}

// Once the total is spent, the lines held back are those of the addresses that took the most: an
// address that has used less than the total divided among the addresses of the minute is told,
// in lines and in bytes, however early others spent it.
TEST(ClientLines, OnceTheTotalIsSpentAnAddressBelowItsFairPartIsStillTold) {
    struct Step {
        const char* address;
        int lines;  // of `bytes` each
        std::size_t bytes;
        int told;
    };
    const struct {
        const char* name;
        LineBudgetLimits limits;
        std::vector<Step> steps;
    } cases[] = {
        {"four addresses flood, then a console comes",
         {400, 1'000'000, 120, 1'000'000, 64},
         {{"10.0.0.1", 130, 100, 120},
          {"10.0.0.2", 130, 100, 120},
          {"10.0.0.3", 130, 100, 120},
          // The total is spent at its 40th line; it goes on to its fair part, a quarter.
          {"10.0.0.4", 130, 100, 100},
          // A fifth of the total is the console's, whatever the others took.
          {"127.0.0.1", 100, 100, 80},
          {"10.0.0.4", 10, 100, 0},
          {"10.0.0.1", 10, 100, 0}}},
        {"the fair part shrinks as addresses come; those beyond the ones told apart are one",
         {10, 1'000'000, 10, 1'000'000, 4},
         {{"10.0.1.1", 20, 100, 10},
          {"10.0.1.2", 20, 100, 5},
          {"10.0.1.3", 20, 100, 4},
          {"10.0.1.4", 20, 100, 3},
          {"10.0.1.5", 20, 100, 2},
          {"10.0.1.6", 20, 100, 0},
          {"10.0.1.2", 20, 100, 0}}},
        {"in bytes",
         {1000, 1000, 1000, 600, 64},
         {{"10.0.2.1", 10, 100, 6},
          // The total is spent at its 4th line, 400 bytes, less than half of it.
          {"10.0.2.2", 10, 100, 5},
          {"10.0.2.3", 10, 100, 4},
          {"10.0.2.1", 1, 1, 0}}},
    };
    for (const auto& c : cases) {
        ManualClock clock;
        LineBudget budget(c.limits, clock.function());
        for (const auto& step : c.steps) {
            int told = 0;
            for (int i = 0; i < step.lines; ++i)
                told += budget.take({peerKey(step.address)}, step.bytes);
            EXPECT_EQ(told, step.told) << c.name << ": " << step.address;
        }
    }
}

// A commit's outcome is told whenever its first line was, whatever was spent, and held back
// whenever that was, whatever is left.
TEST(ClientLines, ACommitsOutcomeIsToldOrHeldBackWithItsFirstLine) {
    ManualClock clock;
    LineBudget budget({100, 100'000, 2, 100'000, 64}, clock.function());
    const AddressKey flood = peerKey("10.0.3.1");
    EXPECT_TRUE(budget.take({flood}, 100));
    EXPECT_TRUE(budget.take({flood}, 100));
    // Its share is spent: the first commit of the minute is told, and so its outcome.
    const bool first = budget.take({flood, ClientKind::Commit}, 100);
    EXPECT_TRUE(first);
    EXPECT_TRUE(budget.take({flood, ClientKind::Line, first}, 100));
    const bool second = budget.take({flood, ClientKind::Commit}, 100);
    EXPECT_FALSE(second);
    EXPECT_FALSE(budget.take({flood, ClientKind::Line, second}, 100));
    // An outcome whose first line was held back is held back with it, also with room left.
    EXPECT_FALSE(budget.take({peerKey("10.0.3.2"), ClientKind::Line, false}, 100));
    EXPECT_TRUE(budget.take({peerKey("10.0.3.2")}, 100));
    clock.advance(60s);
    const auto told = budget.heldBackToTell();
    ASSERT_EQ(told.size(), 2u);
    EXPECT_EQ(told[0].text(), "10.0.3.1: 1 commit, 1 other line held back");
    EXPECT_EQ(told[1].text(), "10.0.3.2: 1 other line held back");
}

// However many addresses come in a minute, the budget knows a fixed number of them.
TEST(ClientLines, ACrowdOfAddressesIsToldAsOneBeyondTheAddressesAMinuteKnows) {
    ManualClock clock;
    LineBudget budget({1, 100'000, 1, 100'000, 4}, clock.function());
    for (int i = 0; i < 1000; ++i) {
        const std::string address =
            "10.1." + std::to_string(i / 250) + "." + std::to_string(i % 250);
        (void)budget.take({peerKey(address), ClientKind::Connection}, 100);
        (void)budget.take({peerKey(address)}, 100);
    }
    clock.advance(60s);
    const auto told = budget.heldBackToTell();
    // The four addresses known and all the others as one; each of them had its first line told,
    // below its fair part of the total.
    ASSERT_EQ(told.size(), 5u);
    EXPECT_EQ(told[0].address, "10.1.0.0");
    EXPECT_EQ(told[0].text(), "10.1.0.0: 1 other line held back");
    EXPECT_EQ(told[1].text(), "10.1.0.1: 1 other line held back");
    EXPECT_EQ(told[4].text(), "(other addresses): 995 connections, 996 other lines held back");
    EXPECT_TRUE(budget.heldBackToTell(true).empty());
}

// A crowd of more addresses than a minute tells apart spends one share among them, but an
// address's first commit is still told, also for a console that comes after the crowd; its first
// preview, a longer line, for fewer addresses.
TEST(ClientLines, FirstCommitsAreToldBeyondTheAddressesAMinuteTellsApart) {
    struct Case {
        ClientKind kind;
        int told;  // addresses whose first is told, besides one of all that come later
    };
    for (const Case c : {Case{ClientKind::Commit, 8}, Case{ClientKind::Preview, 3}}) {
        ManualClock clock;
        LineBudget budget({1, 100'000, 1, 100'000, 4, 8, 3}, clock.function());
        for (int i = 0; i < 20; ++i) {
            const std::string address = "10.2.0." + std::to_string(i);
            (void)budget.take({peerKey(address), ClientKind::Connection}, 100);
            EXPECT_EQ(budget.take({peerKey(address), c.kind}, 100), i <= c.told) << address;
            EXPECT_FALSE(budget.take({peerKey(address), c.kind}, 100)) << address;
        }
        clock.advance(60s);
        EXPECT_TRUE(budget.take({peerKey("10.2.0.19"), c.kind}, 100));
    }
}

TEST(ClientLines, TheByteBudgetHoldsBackLongLinesAndTheirTextsAreCut) {
    ManualClock clock;
    LoggerOptions options;
    options.clientLines = {1000, 2000, 1000, 2000, 64};
    options.now = clock.function();
    const std::string address = "file:///" + std::string(200 * 1024, 'a');
    const auto console = stdoutLines([&] {
        auto log = Logger::NewLogger({}, Level::Debug, Level::Debug, Level::Debug, "", options)
                       ->WithModule("webserver");
        for (int i = 0; i < 20; ++i) {
            log->ClientInfo({peerKey("10.0.0.1")}, "Preview ready", "uri", address, "error",
                            Error("spawn " + address + ": argument list too long"));
        }
        ASSERT_TRUE(log->Close().ok());
    });
    // About 650 bytes a line: three fit into 2000 bytes.
    ASSERT_EQ(console.size(), 4u);
    for (int i = 0; i < 3; ++i) {
        EXPECT_LT(console[i].size(), 700u);
        EXPECT_THAT(console[i], HasSubstr("uri=file:///aaa"));
        EXPECT_THAT(console[i], HasSubstr("a… (204808 bytes) error=spawn file:///aaa"));
        EXPECT_THAT(console[i], EndsWith("a… (204838 bytes)"));
    }
    EXPECT_THAT(console[3],
                EndsWith("heldBack=10.0.0.1: 17 other lines held back linesHeldBack=17"));
}

// However a line shows a client's text, as it came or with its bytes escaped ("\xff", "\u2028"),
// the budget counts what the file grows by: a share of three lines' bytes holds three such lines,
// one byte less holds two.
TEST(ClientLines, ALineCountsTheBytesTheFileGrowsBy) {
    std::string separators;
    for (int i = 0; i < 100; ++i) separators += "\xe2\x80\xa8";
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"plain", std::string(300, 'h')},
        {"invalid UTF-8", std::string(300, '\xff')},
        {"control characters", std::string(300, '\x01')},
        {"line separators", separators},
    };
    for (const auto& c : cases) {
        // Logs four lines of the text against a share of that many bytes; the lines told and
        // what they added to the file.
        const auto logFour = [&](std::size_t share) {
            ManualClock clock;
            LoggerOptions options;
            options.clientLines = {1000, 1'000'000, 1000, share, 64};
            options.now = clock.function();
            TempDir dir;
            const auto file = dir / "trevanik.log";
            int told = 0;
            (void)stdoutLines([&] {
                auto log = Logger::NewLogger({}, Level::Debug, Level::Debug, Level::Debug,
                                             file.string(), options)
                               ->WithModule("webserver")
                               ->WithModule("websocket");
                for (int i = 0; i < 4; ++i) {
                    told += log->ClientDebug({peerKey("10.0.0.1")}, "Request refused", "host",
                                             c.text, "n", i);
                }
            });
            const std::uintmax_t firstLine = std::string_view("File logging initialized.\n").size();
            return std::pair(told, std::filesystem::file_size(file) - firstLine);
        };
        const auto [all, fourLines] = logFour(1'000'000);
        ASSERT_EQ(all, 4) << c.name;
        const std::size_t threeLines = fourLines / 4 * 3;
        EXPECT_EQ(logFour(threeLines), std::pair(3, std::uintmax_t{threeLines})) << c.name;
        EXPECT_EQ(logFour(threeLines - 1).first, 2) << c.name;
    }
}

TEST(ClientLines, RareLinesCutTheirTextsToo) {
    RareWarning warning;
    const auto console = stdoutLines([&] {
        auto log = Logger::NewLogger({}, Level::Debug, Level::Debug, Level::Debug, "");
        log->Rarely(Level::Error, warning, "Failed to parse startPreview payload", "error",
                    Error(std::string(100000, 'x')));
    });
    ASSERT_EQ(console.size(), 1u);
    EXPECT_THAT(console[0], EndsWith("error=" + std::string(256, 'x') + "… (100000 bytes)"));
}

// A file writer whose outcome the test decides, line by line.
class ScriptedWriter : public LogWriter {
  public:
    std::deque<bool> outcomes;  // true: the write works
    Status Write(std::string_view) override {
        const bool ok = outcomes.empty() || outcomes.front();
        if (!outcomes.empty()) outcomes.pop_front();
        if (ok) return {};
        return Error("write: No space left on device");
    }
    Status Close() override { return {}; }
};

// One ERROR and one WARN an episode: a short line that still fits into the last bytes of a full
// disk does not end it; room on the disk, or a minute without a failure, does, and no sooner than
// a minute after its ERROR, however the free space swings.
TEST(ReportingWriter, SaysOnceWhenWritesFailAndOnceWhenTheDiskHasRoomAgain) {
    struct Step {
        bool writeWorks;
        std::uint64_t freeBytes;
        std::chrono::seconds after;  // since the step before
    };
    const struct {
        const char* name;
        bool failingAtStart;
        std::vector<Step> steps;
        std::vector<std::string> want;
    } cases[] = {
        {"a short line fits now and then",
         false,
         {{false, 0, 0s},
          {true, 12, 0s},
          {false, 0, 0s},
          {true, 4, 1s},
          {false, 0, 0s},
          {true, 1 << 20, 59s},
          {true, 1 << 20, 0s}},
         {"ERROR", "WARN lostLines=3"}},
        {"writes work for a minute on a disk that stays almost full",
         false,
         {{false, 0, 0s}, {true, 100, 30s}, {true, 100, 29s}, {true, 100, 1s}},
         {"ERROR", "WARN lostLines=1"}},
        {"full at start",
         true,
         {{false, 0, 0s}, {true, 100, 0s}, {true, 1 << 20, 60s}},
         {"WARN lostLines=2"}},
        {"free space that swings every 3 s",
         false,
         {{false, 0, 0s},
          {true, 1 << 20, 3s},
          {false, 0, 3s},
          {true, 1 << 20, 3s},
          {false, 0, 48s},
          {true, 1 << 20, 3s},
          {false, 0, 3s},
          {true, 1 << 20, 3s}},
         {"ERROR", "WARN lostLines=3", "ERROR"}},
    };
    for (const auto& c : cases) {
        ManualClock clock;
        auto file = std::make_shared<ScriptedWriter>();
        std::uint64_t free = 0;
        std::vector<std::string> notices;
        ReportingOptions options;
        options.failingAtStart = c.failingAtStart;
        options.freeBytes = [&] { return std::optional<std::uint64_t>(free); };
        options.now = clock.function();
        ReportingWriter writer(
            file, "trevanik.log",
            [&](const Record& r) {
                std::string text = levelName(r.level);
                for (const auto& a : r.attrs) {
                    if (a.key == "lostLines") text += " lostLines=" + valueText(a.value);
                }
                notices.push_back(text);
            },
            options);
        for (const auto& step : c.steps) {
            clock.advance(step.after);
            free = step.freeBytes;
            file->outcomes.push_back(step.writeWorks);
            EXPECT_EQ(writer.Write("line\n").ok(), step.writeWorks) << c.name;
        }
        EXPECT_EQ(notices, c.want) << c.name;
    }
}

}  // namespace
}  // namespace trevanik::logger
