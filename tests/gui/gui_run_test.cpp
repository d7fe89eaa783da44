// The window's life: the event loop on the main thread, its two ways out, work posted from other
// threads before and during the loop, the clock.
#include <algorithm>
#include <cstdlib>
#include <regex>
#include <thread>

#include <QApplication>
#include <QTimer>
#include <QWidget>

#include <gtest/gtest.h>

#include "backend/eventbus/events.h"
#include "tests/gui/gui_harness.h"

namespace trevanik::gui::testing {
namespace {

using namespace eventbus;

bool contains(const std::vector<std::string>& lines, const std::string& line) {
    return std::find(lines.begin(), lines.end(), line) != lines.end();
}

// The lines of want appear in this order (other lines may come between).
void expectInOrder(const std::vector<std::string>& lines, const std::vector<std::string>& want) {
    auto at = lines.begin();
    for (const auto& line : want) {
        at = std::find(at, lines.end(), line);
        ASSERT_NE(at, lines.end()) << "missing or out of order: " << line;
    }
}

TEST(GuiRun, ClosingTheWindowEndsRunAndDropsTheSubscriptions) {
    Harness h;
    // Services start before the loop: their work waits for it.
    Publish(*h.bus, WebServerStarted{"8080", false, {}, {}});
    QString seenInLoop;
    QTimer::singleShot(0, [&] {
        seenInLoop = h.label("webServerStatusLabel");
        EXPECT_TRUE(h.window()->isVisible());
        h.window()->close();
    });
    h.gui->Run();

    EXPECT_EQ(seenInLoop, "Running on port 8080");
    EXPECT_FALSE(h.root->cancelled());
    EXPECT_FALSE(h.window()->isVisible());
    const auto lines = h.console.lines();
    expectInOrder(lines,
                  {"INFO GUI runner started.", "INFO Window close event detected, stopping GUI.",
                   "INFO Stop requested for GUI.", "INFO Cleaning up GUI resources.",
                   "INFO Unsubscribing from all application events."});
    EXPECT_TRUE(contains(lines, "INFO Clock task stopping: the window context has ended."));

    // After cleanup the window hears nothing more, and Stop acts only once.
    Publish(*h.bus, OBSConnected{"30.1.2", {}});
    Harness::pump();
    EXPECT_EQ(h.label("connectionLabel"), "Disconnected");
    h.gui->Stop();
    const auto after = h.console.lines();
    EXPECT_EQ(std::count(after.begin(), after.end(), "INFO Stop requested for GUI."), 1);
}

TEST(GuiRun, CancellingTheParentContextEndsRun) {
    for (const bool beforeLoop : {true, false}) {
        SCOPED_TRACE(beforeLoop ? "cancelled before the loop" : "cancelled while it runs");
        Harness h;
        std::jthread canceller;
        if (beforeLoop) {
            h.root->cancel();
        } else {
            QTimer::singleShot(0, [&] { canceller = std::jthread([&] { h.root->cancel(); }); });
        }
        h.gui->Run();
        canceller = {};

        const auto lines = h.console.lines();
        expectInOrder(lines, {"INFO GUI runner started.",
                              "INFO Window context cancelled; telling the application to quit.",
                              "INFO GUI event loop finished.", "INFO Cleaning up GUI resources."});
        // A signal ends the window through the context, not through its close hook.
        EXPECT_FALSE(contains(lines, "INFO Window close event detected, stopping GUI."));
        EXPECT_FALSE(contains(lines, "INFO Stop requested for GUI."));
        EXPECT_FALSE(h.window()->isVisible());
    }
}

// Qt's X11 platform ends the process right after its warning on a broken display connection: the
// window first tells the program why (the program logs it), then ends its own work and hands over
// to the program, on the main thread and from inside its loop.
TEST(GuiRun, LosingTheDisplayEndsTheWindowAndHandsOverToTheProgram) {
    const char* oldDisplay = std::getenv("DISPLAY");
    const std::string kept = oldDisplay ? oldDisplay : "";
    ::setenv("DISPLAY", ":42", 1);
    Harness h;
    oldDisplay ? ::setenv("DISPLAY", kept.c_str(), 1) : ::unsetenv("DISPLAY");
    std::vector<std::string> told;
    std::vector<std::string> linesWhenTold;
    int handOvers = 0;
    std::thread::id handedOverOn;
    std::vector<std::string> linesThen;
    h.gui->OnDisplayLost(
        [&](const std::string& error) {
            told.push_back(error);
            linesWhenTold = h.console.lines();
        },
        [&] {
            ++handOvers;
            handedOverOn = std::this_thread::get_id();
            linesThen = h.console.lines();
            // The program ends the process here.
            QCoreApplication::exit(0);
        });
    QTimer::singleShot(0, [] {
        qWarning("QXcbConnection: XCB error: 3 (BadWindow)");
        qWarning("The X11 connection broke (error 1). Did the X11 server die?");
    });
    h.gui->Run();

    EXPECT_EQ(told, std::vector<std::string>{"Lost the display :42 (The X11 connection broke "
                                             "(error 1). Did the X11 server die?), stopping GUI."});
    EXPECT_FALSE(contains(linesWhenTold, "INFO Stop requested for GUI."));
    EXPECT_EQ(handOvers, 1);
    EXPECT_EQ(handedOverOn, std::this_thread::get_id());
    expectInOrder(linesThen, {"INFO Stop requested for GUI.", "INFO Cleaning up GUI resources.",
                              "INFO Unsubscribing from all application events."});
    EXPECT_TRUE(contains(linesThen, "INFO Clock task stopping: the window context has ended."));
    // The program's log has the line: the window does not print it as well.
    EXPECT_EQ(std::count_if(linesThen.begin(), linesThen.end(),
                            [](const std::string& l) { return l.starts_with("ERROR"); }),
              0);
    // Only the window ends: the program's own shutdown is the hand-over's.
    EXPECT_FALSE(h.root->cancelled());
}

// The offscreen platform says this at every change of the window's size hints, which each browser
// that connects or leaves brings; Qt's other messages still reach the console.
TEST(GuiRun, TheOffscreenNoticeOnSizeHintsStaysOffTheConsole) {
    Harness h;
    ::testing::internal::CaptureStderr();
    bool sent = false;
    h.runUntil([&sent] {
        if (!sent) {
            sent = true;
            qWarning("This plugin does not support propagateSizeHints()");
            qWarning("Another message of Qt's");
        }
        return true;
    });
    const std::string err = ::testing::internal::GetCapturedStderr();
    EXPECT_TRUE(sent);
    EXPECT_NE(err.find("Another message of Qt's"), std::string::npos) << err;
    EXPECT_EQ(err.find("propagateSizeHints"), std::string::npos) << err;
}

TEST(GuiRun, ClockShowsTheLocalTime) {
    Harness h;
    const bool met = h.runUntil([&h] {
        static const std::regex clock(R"(^\d\d:\d\d:\d\d$)");
        return std::regex_match(h.label("clockLabel").toStdString(), clock);
    });
    EXPECT_TRUE(met) << h.label("clockLabel").toStdString();
}

TEST(GuiRun, WorkPostedWhileTheLoopRunsKeepsItsOrder) {
    Harness h;
    constexpr int kUpdates = 2000;
    std::jthread publisher, logger;
    std::atomic<int> finished{0};
    QTimer::singleShot(0, [&] {
        publisher = std::jthread([&] {
            for (int i = 1; i <= kUpdates; ++i) {
                Publish(*h.bus, WebSocketClientsChanged{{}, i});
                auto p = std::make_shared<Program>();
                p->ID = std::to_string(i);
                p->Title = "P" + std::to_string(i);
                Publish(*h.bus, TargetProgramState{{}, p, nullptr, Duration(0)});
            }
            ++finished;
        });
        logger = std::jthread([&] {
            for (int i = 0; i < kUpdates; ++i) h.gui->AddLogMessage("line " + std::to_string(i));
            ++finished;
        });
    });
    ASSERT_TRUE(h.runUntil([&] { return finished == 2; }));
    publisher = {};
    logger = {};
    Harness::pump();
    // The last update of each label wins.
    EXPECT_EQ(h.label("webServerUsersLabel"), QString::number(kUpdates));
    EXPECT_EQ(h.card("currentProgramCard"), QString("P%1|--:--:--|--:--:--").arg(kUpdates));
    const QStringList lines = h.logLines();
    ASSERT_EQ(lines.size(), kUpdates);
    EXPECT_EQ(lines.back(), QString("line %1").arg(kUpdates - 1));
}

}  // namespace
}  // namespace trevanik::gui::testing
