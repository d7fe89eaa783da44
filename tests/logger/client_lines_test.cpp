// What clients can make the log hold: their text cut short, their lines within one budget a
// minute with the lines held back said once, and the log file's notices about a full disk.
#include "backend/logger/client_lines.h"

#include <deque>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/logger/logger.h"
#include "backend/logger/reporting_writer.h"
#include "tests/logger/stdout_lines.h"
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

// Each step: lines a client sets off (of the given size), then how far the time moves.
TEST(ClientLines, ShareOneBudgetAMinuteAndTheLinesHeldBackAreSaidOnceTheMinuteIsOver) {
    ManualClock clock;
    LoggerOptions options;
    options.clientLines = {3, 100'000};
    options.now = clock.function();
    TempDir dir;
    const auto file = dir / "trevanik.log";
    const auto console = stdoutLines([&] {
        auto log =
            Logger::NewLogger({}, Level::Debug, Level::Debug, Level::Debug, file.string(), options)
                ->WithModule("websocket");
        for (int i = 0; i < 5; ++i) log->ClientInfo("WebSocket connected", "n", i);
        clock.advance(59s);
        log->ClientDebug("Routing 'getStatus' command");  // still the first minute
        log->Info("Successfully switched program.");      // the operator's own: never held
        clock.advance(1s);
        log->Info("OBS connected");  // the first line of a new minute says what was held
        log->ClientWarn("Unexpected close error", "n", 5);
        log->ClientWarn("Unexpected close error", "n", 6);
        log->ClientWarn("Unexpected close error", "n", 7);  // over again
        ASSERT_TRUE(log->Close().ok());                     // says it at the end
    });
    EXPECT_THAT(untimed(console),
                ElementsAre("INFO [websocket]: WebSocket connected n=0",
                            "INFO [websocket]: WebSocket connected n=1",
                            "INFO [websocket]: WebSocket connected n=2",
                            "INFO [websocket]: Successfully switched program.",
                            "WARN [logger]: Clients set off more log lines than a minute allows; "
                            "lines were held back linesHeldBack=3",
                            "INFO [websocket]: OBS connected",
                            "WARN [websocket]: Unexpected close error n=5",
                            "WARN [websocket]: Unexpected close error n=6",
                            "WARN [websocket]: Unexpected close error n=7"));
    // The file has the same lines, the held-back count with them.
    const auto lines = readLines(file);
    ASSERT_EQ(lines.size(), 10u);
    EXPECT_THAT(lines[5], HasSubstr("[WARN] Clients set off more log lines than a minute allows; "
                                    "lines were held back module=logger linesHeldBack=3"));
}

TEST(ClientLines, TheByteBudgetHoldsBackLongLinesAndTheirTextsAreCut) {
    ManualClock clock;
    LoggerOptions options;
    options.clientLines = {1000, 2000};
    options.now = clock.function();
    const std::string address = "file:///" + std::string(200 * 1024, 'a');
    const auto console = stdoutLines([&] {
        auto log = Logger::NewLogger({}, Level::Debug, Level::Debug, Level::Debug, "", options)
                       ->WithModule("webserver");
        for (int i = 0; i < 20; ++i) {
            log->ClientInfo("Starting preview", "uri", address, "error",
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
    EXPECT_THAT(console[3], EndsWith("linesHeldBack=17"));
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
