/*
 * Tests the logger's sinks: the console (stdout captured by stdoutLines), the log file (read back
 * with readLines) and the activity-log callback. Each test builds a logger with Logger::NewLogger,
 * logs inside the captured stdout, then matches what each sink got against regexes built by re.
 * The first level passed to NewLogger filters the console and the third filters the file, as
 * LevelsFilterPerSink shows. Every file that is opened starts with the line "File logging
 * initialized.", so the expected file lines always begin with it.
 */
#include "backend/logger/logger.h"

#include <filesystem>
#include <mutex>
#include <regex>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "tests/logger/stdout_lines.h"
#include "tests/support/temp_dir/temp_dir.h"
#include "tests/support/wait/manual_clock.h"

namespace trevanik::logger {
namespace {

using ::testing::ElementsAre;
using ::testing::MatchesRegex;
using trevanik::testing::ManualClock;
using trevanik::testing::readLines;
using trevanik::testing::stdoutLines;
using trevanik::testing::TempDir;

// Console lines begin with the wall clock in brackets; this is a regex, so re must not escape it.
constexpr const char* kClock = R"(\[[0-9]{2}:[0-9]{2}:[0-9]{2}\])";
// File lines begin with date and time to the millisecond; also a regex.
constexpr const char* kStamp = R"([0-9]{4}-[0-9]{2}-[0-9]{2} [0-9]{2}:[0-9]{2}:[0-9]{2}\.[0-9]{3})";

// The prefix is kept as a regex and the rest is matched literally: re(kClock, " INFO [main]: x.")
// matches a clock followed by the exact text " INFO [main]: x.".
std::string re(const std::string& prefix, const std::string& rest) {
    // Escapes the literal part so that brackets and dots match themselves.
    static const std::regex special(R"([.^$|()\[\]{}*+?\\])");
    // In the replacement "$&" stands for the whole match, so each special character gets a
    // backslash put before it.
    return prefix + std::regex_replace(rest, special, R"(\$&)");
}

// The activity-log sink of a test: collects every line.
struct GuiLines {
    // The lock keeps pushes made from logging threads from racing each other; the test reads lines
    // only after the logging has finished.
    std::mutex mu;
    std::vector<std::string> lines;
    // The callback captures this, so a GuiLines must outlive every logger that holds the callback;
    // each test declares it before the logger.
    AddLogMessageFunc func() {
        return [this](std::string line) {
            std::lock_guard lock(mu);
            lines.push_back(std::move(line));
        };
    }
};

// On the console the module shows in brackets before the message; in the file it comes after the
// message as module=main.
TEST(Logger, ModuleLineOnConsoleAndInFile) {
    TempDir dir;
    const auto file = dir / "trevanik.log";
    auto console = stdoutLines([&] {
        auto base = Logger::NewLogger({}, Level::Debug, Level::Debug, Level::Debug, file.string());
        base->WithModule("main")->Info("Starting background runner services...");
    });
    EXPECT_THAT(console, ElementsAre(MatchesRegex(
                             re(kClock, " INFO [main]: Starting background runner services..."))));
    EXPECT_THAT(readLines(file), ElementsAre("File logging initialized.",
                                             MatchesRegex(re(kStamp,
                                                             " [INFO] Starting background runner "
                                                             "services... module=main"))));
}

// Nested modules: the console shows only the outer module, the file lists both in order, and the
// activity-log line has neither level nor module.
TEST(Logger, NestedModulesShowTheOuterOnConsoleAndBothInFile) {
    TempDir dir;
    const auto file = dir / "trevanik.log";
    GuiLines gui;
    auto console = stdoutLines([&] {
        auto base =
            Logger::NewLogger(gui.func(), Level::Debug, Level::Debug, Level::Debug, file.string());
        auto ws = base->WithModule("webserver")->WithModule("websocket");
        ws->InfoGui("Client connected", "clientID", "c-1", "clients", 2);
    });
    EXPECT_THAT(console,
                ElementsAre(MatchesRegex(
                    re(kClock, " INFO [webserver]: Client connected clientID=c-1 clients=2"))));
    EXPECT_THAT(readLines(file),
                ElementsAre("File logging initialized.",
                            MatchesRegex(re(kStamp,
                                            " [INFO] Client connected module=webserver "
                                            "module=websocket clientID=c-1 clients=2"))));
    // The activity log gets its own clock prefix followed by ": " and the message with its
    // attributes.
    EXPECT_THAT(gui.lines, ElementsAre(MatchesRegex(re(
                               R"(\[[0-9:]{8}\])", ": Client connected clientID=c-1 clients=2"))));
}

// Debug, Info, Warn and Error lines all stay out of the activity log; only the InfoGui line
// reaches it.
TEST(Logger, OnlyInfoGuiReachesTheActivityLog) {
    GuiLines gui;
    stdoutLines([&] {
        auto log = Logger::NewLogger(gui.func(), Level::Debug, Level::Debug, Level::Debug, "")
                       ->WithModule("obsclient");
        log->Debug("debug line");
        log->Info("info line");
        log->Warn("warn line");
        log->Error("error line", "error", Error("boom"));
        log->InfoGui("Connected to OBS", "obsVersion", "30.1.2");
    });
    EXPECT_THAT(gui.lines,
                ElementsAre(MatchesRegex(re(kClock, ": Connected to OBS obsVersion=30.1.2"))));
}

// An empty callback is passed, so InfoGui has no activity log and just prints its line on the
// console.
TEST(Logger, InfoGuiWithoutActivityLogActsLikeInfo) {
    auto console = stdoutLines([&] {
        Logger::NewLogger({}, Level::Debug, Level::Debug, Level::Debug, "")
            ->WithModule("main")
            ->InfoGui("hello", "k", "v");
    });
    EXPECT_THAT(console, ElementsAre(MatchesRegex(re(kClock, " INFO [main]: hello k=v"))));
}

// Console level Warn drops "d" and "i"; file level Info drops only "d". A logger without a module
// shows empty brackets on the console.
TEST(Logger, LevelsFilterPerSink) {
    TempDir dir;
    const auto file = dir / "x.log";
    auto console = stdoutLines([&] {
        auto log = Logger::NewLogger({}, Level::Warn, Level::Debug, Level::Info, file.string());
        log->Debug("d");
        log->Info("i");
        log->Warn("w");
    });
    EXPECT_THAT(console, ElementsAre(MatchesRegex(re(kClock, " WARN []: w"))));
    EXPECT_THAT(readLines(file),
                ElementsAre("File logging initialized.", MatchesRegex(re(kStamp, " [INFO] i")),
                            MatchesRegex(re(kStamp, " [WARN] w"))));
}

// An empty path means no log file. The working directory is switched to the empty temp dir so that
// any file created under a default name would show up in dir.names().
TEST(Logger, WithoutLogFileNothingIsWrittenAndCloseSucceeds) {
    TempDir dir;
    auto cwd = std::filesystem::current_path();
    std::filesystem::current_path(dir.path());
    stdoutLines([&] {
        auto log = Logger::NewLogger({}, Level::Debug, Level::Debug, Level::Debug, "");
        log->Info("nothing on disk");
        EXPECT_TRUE(log->Close().ok());
        // Close may be called again and still succeeds.
        EXPECT_TRUE(log->Close().ok());
    });
    // The working directory is put back before the assertion so that later tests run where they
    // expect.
    std::filesystem::current_path(cwd);
    EXPECT_TRUE(dir.names().empty());
}

// A second logger on the same path appends rather than truncating, so the header appears twice.
// Lines logged after Close still reach the file, and a second Close still succeeds.
TEST(Logger, EveryStartAppendsTheFirstLineAndLinesAfterCloseStillArrive) {
    TempDir dir;
    const auto file = dir / "logs" / "trevanik.log";  // missing folders are created
    stdoutLines([&] {
        auto first = Logger::NewLogger({}, Level::Debug, Level::Debug, Level::Debug, file.string());
        first->Info("one");
        EXPECT_TRUE(first->Close().ok());
        auto second =
            Logger::NewLogger({}, Level::Debug, Level::Debug, Level::Debug, file.string());
        auto main = second->WithModule("main");
        main->Info("Closing logger...");
        EXPECT_TRUE(second->Close().ok());
        main->Debug("Application shutdown complete.");
        EXPECT_TRUE(second->Close().ok());
    });
    EXPECT_THAT(readLines(file),
                ElementsAre("File logging initialized.", MatchesRegex(re(kStamp, " [INFO] one")),
                            "File logging initialized.",
                            MatchesRegex(re(kStamp, " [INFO] Closing logger... module=main")),
                            MatchesRegex(re(kStamp,
                                            " [DEBUG] Application shutdown complete. "
                                            "module=main"))));
}

// A directory given as the log path makes the file unusable: the console gets one ERROR line
// naming the path and the open error, and the next line still reaches the console.
TEST(Logger, UnusableLogFileIsReportedAndLoggingGoesOn) {
    TempDir dir;
    auto console = stdoutLines([&] {
        auto log =
            Logger::NewLogger({}, Level::Debug, Level::Debug, Level::Debug, dir.path().string());
        log->WithModule("main")->Info("still here");
        EXPECT_TRUE(log->Close().ok());
    });
    ASSERT_EQ(console.size(), 2u);
    EXPECT_THAT(console[0],
                MatchesRegex(re(kClock, " ERROR [logger]: Failed to initialize file logging path=" +
                                            dir.path().string() + " error=open " +
                                            dir.path().string() + ": is a directory")));
    EXPECT_THAT(console[1], MatchesRegex(re(kClock, " INFO [main]: still here")));
}

// Values print in text form: durations as 2m0s, 1.5ms and 0s, an error wrapped with its context,
// and a list in brackets. A trailing key without a value shows as !BADKEY=lonely; a non-string
// where a key should stand turns both items into !BADKEY values.
TEST(Logger, AttributeValuesPrintInTheirTextForm) {
    auto console = stdoutLines([&] {
        auto log = Logger::NewLogger({}, Level::Debug, Level::Debug, Level::Debug, "");
        log->Info("m", "text", "a b", "int", -42, "count", std::size_t{7}, "ok", true, "ratio", 0.5,
                  "wait", std::chrono::minutes(2), "short", std::chrono::microseconds(1500), "none",
                  Duration::zero(), "error", Error::wrap("dial", Error("refused")), "list",
                  std::vector<std::string>{"a", "b"});
        log->Info("m", "lonely");
        log->Info("m", 5, "x");
    });
    EXPECT_THAT(console, ElementsAre(MatchesRegex(re(kClock,
                                                     " INFO []: m text=a b int=-42 count=7 ok=true "
                                                     "ratio=0.5 wait=2m0s short=1.5ms none=0s "
                                                     "error=dial: refused list=[a b]")),
                                     MatchesRegex(re(kClock, " INFO []: m !BADKEY=lonely")),
                                     MatchesRegex(re(kClock, " INFO []: m !BADKEY=5 !BADKEY=x"))));
}

// Each value carries characters that could start a new line, move the cursor or clear the screen.
// Such values must appear quoted and escaped in every sink, while plain text, quotes and non-ASCII
// letters appear as given.
TEST(Logger, OutsideTextCannotForgeLinesInAnySink) {
    struct Case {
        std::string value;
        std::string shown;
    };
    const Case cases[] = {
        {"x\n[18:00:00] CRITICAL [main]: FORGED", R"("x\n[18:00:00] CRITICAL [main]: FORGED")"},
        {"a\rb", R"("a\rb")"},
        {"\x1b[2Jcleared", R"("\x1b[2Jcleared")"},
        {"tab\there", R"("tab\there")"},
        {"line\xe2\x80\xa8sep", R"("line\u2028sep")"},
        {"c1\xc2\x9b"
         "csi",
         R"("c1\u009bcsi")"},
        {"bad\xff"
         "utf8",
         R"("bad\xffutf8")"},
        {"plain \"quoted\" text, ümlaut", "plain \"quoted\" text, ümlaut"},
    };
    // Each case gets a fresh directory and logger so that the file starts empty.
    for (const auto& c : cases) {
        TempDir dir;
        const auto file = dir / "t.log";
        GuiLines gui;
        auto console = stdoutLines([&] {
            auto log = Logger::NewLogger(gui.func(), Level::Debug, Level::Debug, Level::Debug,
                                         file.string())
                           ->WithModule("webserver");
            log->InfoGui("Unknown message action", "action", c.value);
            log->Info(c.value);
        });
        // The same attribute text is expected on the console, in the file and in the activity log.
        const std::string attr = " action=" + c.shown;
        EXPECT_THAT(console, ElementsAre(MatchesRegex(re(kClock,
                                                         " INFO [webserver]: Unknown "
                                                         "message action" +
                                                             attr)),
                                         MatchesRegex(re(kClock, " INFO [webserver]: " + c.shown))))
            << c.shown;
        EXPECT_THAT(
            readLines(file),
            ElementsAre("File logging initialized.",
                        MatchesRegex(re(kStamp,
                                        " [INFO] Unknown message action "
                                        "module=webserver" +
                                            attr)),
                        MatchesRegex(re(kStamp, " [INFO] " + c.shown + " module=webserver"))))
            << c.shown;
        EXPECT_THAT(gui.lines,
                    ElementsAre(MatchesRegex(re(kClock, ": Unknown message action" + attr))))
            << c.shown;
    }
}

// Runs twice: once with the held lines released when the scope ends, and once with them dropped.
// While the scope lives, lines from the held logger wait while the base logger's "not held" goes
// out at once. When the scope ends, the waiting lines follow in their order; after drop() they
// never appear in any sink.
TEST(Logger, HeldLinesReachEverySinkInOrderAtTheScopesEndOrNeverWhenDropped) {
    for (const bool dropped : {false, true}) {
        TempDir dir;
        const auto file = dir / "t.log";
        GuiLines gui;
        auto console = stdoutLines([&] {
            auto base = Logger::NewLogger(gui.func(), Level::Info, Level::Debug, Level::Info,
                                          file.string());
            auto hold = std::make_shared<LineHold>();
            auto held = base->HeldBy(hold)->WithModule("switcher");
            held->Info("before");
            {
                LineHold::Scope scope(*hold);
                held->Warn("kept one", "n", 1);
                base->Info("not held");
                held->InfoGui("kept two");
                if (dropped) scope.drop();
            }
            held->Info("after");
        });
        std::vector<std::string> expected = {" INFO [switcher]: before", " INFO []: not held"};
        if (!dropped) {
            expected.push_back(" WARN [switcher]: kept one n=1");
            expected.push_back(" INFO [switcher]: kept two");
        }
        expected.push_back(" INFO [switcher]: after");
        ASSERT_EQ(console.size(), expected.size()) << dropped;
        for (std::size_t i = 0; i < expected.size(); ++i) {
            EXPECT_THAT(console[i], MatchesRegex(re(kClock, expected[i]))) << dropped;
        }
        auto lines = readLines(file);
        // The file has the header plus each console line. Kept lines follow the header, "before"
        // and "not held", so "kept one" sits at index 3.
        ASSERT_EQ(lines.size(), expected.size() + 1) << dropped;
        EXPECT_THAT(lines[lines.size() - 1],
                    MatchesRegex(re(kStamp, " [INFO] after module=switcher")));
        if (dropped) {
            EXPECT_TRUE(gui.lines.empty());
        } else {
            EXPECT_THAT(lines[3], MatchesRegex(re(kStamp, " [WARN] kept one module=switcher n=1")));
            EXPECT_THAT(gui.lines, ElementsAre(MatchesRegex(re(kClock, ": kept two"))));
        }
    }
}

// The console level is Error, so these Info lines go only to the file.
TEST(Logger, ConcurrentLinesStayWhole) {
    TempDir dir;
    const auto file = dir / "t.log";
    constexpr int kThreads = 8, kLines = 200;
    auto log = Logger::NewLogger({}, Level::Error, Level::Debug, Level::Debug, file.string());
    {
        // The jthreads join when this block ends, so all writes have been issued before the file
        // is read.
        std::vector<std::jthread> threads;
        for (int t = 0; t < kThreads; ++t) {
            threads.emplace_back([log, t] {
                auto mod = log->WithModule("worker");
                for (int i = 0; i < kLines; ++i) mod->Info("line", "thread", t, "i", i);
            });
        }
    }
    auto lines = readLines(file);
    // The header plus 8 threads of 200 lines each gives 1601 lines; each one must match a single
    // whole line.
    ASSERT_EQ(lines.size(), 1u + kThreads * kLines);
    for (std::size_t i = 1; i < lines.size(); ++i) {
        ASSERT_THAT(lines[i],
                    MatchesRegex(std::string(kStamp) +
                                 R"( \[INFO\] line module=worker thread=[0-9] i=[0-9]+)"));
    }
}

// The clock runs as follows. At 0 s the first call prints and two are held. At 59 s two more are
// held, four in all. At 60 s a minute has passed, so that call prints with repeatsHeldBack=4. At
// 120 s the first of four calls prints without a count, since none were held after the 60 s line,
// and the other three stay held.
TEST(Logger, ALineClientsSetOffAgainAndAgainComesOnceAMinuteWithTheCountHeldBack) {
    using namespace std::chrono_literals;
    ManualClock clock;
    RareWarning warning(clock.function());
    // Each step: how often it happens, then how far the time moves.
    const struct {
        int times;
        std::chrono::seconds then;
    } steps[] = {{3, 59s}, {2, 1s}, {1, 60s}, {4, 0s}};
    auto console = stdoutLines([&] {
        auto log =
            Logger::NewLogger({}, Level::Debug, Level::Debug, Level::Debug, "")->WithModule("whep");
        for (const auto& step : steps) {
            for (int i = 0; i < step.times; ++i) {
                // The loop index restarts at 0 in each step, so every printed line carries
                // attempt=0.
                log->Rarely(Level::Error, warning, "Failed to set remote description", "attempt",
                            i);
            }
            clock.advance(step.then);
        }
    });
    // The first at once and at its own level; then one a minute, counting those held back since.
    EXPECT_THAT(console, ElementsAre(MatchesRegex(re(kClock,
                                                     " ERROR [whep]: Failed to set remote "
                                                     "description attempt=0")),
                                     MatchesRegex(re(kClock,
                                                     " ERROR [whep]: Failed to set remote "
                                                     "description attempt=0 repeatsHeldBack=4")),
                                     MatchesRegex(re(kClock,
                                                     " ERROR [whep]: Failed to set remote "
                                                     "description attempt=0"))));
}

}  // namespace
}  // namespace trevanik::logger
