// What the window shows: initial texts, the text of every record, program cards, the activity log.
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <thread>

#include <QApplication>
#include <QDir>
#include <QImage>
#include <QLabel>
#include <QListView>
#include <QRegularExpression>
#include <QScrollBar>
#include <QTimer>

#include <gtest/gtest.h>

#include "backend/eventbus/events.h"
#include "backend/logger/logger.h"
#include "tests/gui/gui_harness.h"

namespace trevanik::gui::testing {
namespace {

using namespace eventbus;
using Labels = std::map<std::string, std::string>;

// The status labels that every window test compares as one map; a label missing from this list is
// never checked by those tests.
const char* const kLabels[] = {"connectionLabel",        "clockLabel",
                               "webServerStatusLabel",   "webServerUsersLabel",
                               "livePreviewStatusLabel", "livePreviewUsersLabel"};

// Reads each listed label's current text by object name into a name-to-text map, so a single
// EXPECT_EQ compares all six and a failure prints every entry that differs.
Labels labels(const Harness& h) {
    Labels out;
    for (const char* name : kLabels) out[name] = h.label(name).toStdString();
    return out;
}

// No record is published, so every label, both cards and the log must still show what the window
// starts with, and the console's first line is the notice written when the GUI subscribes.
TEST(GuiWindow, ShowsPlaceholdersBeforeAnyRecord) {
    Harness h;
    Harness::pump();
    EXPECT_EQ(labels(h), (Labels{{"connectionLabel", "Disconnected"},
                                 {"clockLabel", "--:--:--"},
                                 {"webServerStatusLabel", "Off"},
                                 {"webServerUsersLabel", "-"},
                                 {"livePreviewStatusLabel", "Off"},
                                 {"livePreviewUsersLabel", "-"}}));
    // A card reads title, start and end joined by '|'; "N/A" and "--:--:--" stand for no program
    // and no time.
    EXPECT_EQ(h.card("currentProgramCard"), "N/A|--:--:--|--:--:--");
    EXPECT_EQ(h.card("nextProgramCard"), "N/A|--:--:--|--:--:--");
    EXPECT_EQ(h.window()->windowTitle(), "Trevanik");
    EXPECT_EQ(h.window()->size(), QSize(800, 600));
    EXPECT_FALSE(h.window()->isVisible());
    EXPECT_TRUE(h.logLines().isEmpty());
    const auto lines = h.console.lines();
    // ASSERT, not EXPECT, so front() is never called on an empty vector.
    ASSERT_FALSE(lines.empty());
    EXPECT_EQ(lines.front(), "INFO Subscribing GUI to application events.");
}

// One table row: a name for SCOPED_TRACE, the records to publish on a fresh bus, and only the
// labels expected to leave their placeholder.
struct RecordCase {
    const char* name;
    std::function<void(EventBus&)> publish;
    Labels changed;  // every other label keeps its placeholder
};

TEST(GuiWindow, EachRecordSetsItsLabels) {
    const RecordCase cases[] = {
        {"connected",
         [](EventBus& b) {
             Publish(b, OBSConnected{"30.1.2", GoTime::now()});
         },
         {{"connectionLabel", "Connected (OBS v30.1.2)"}}},
        {"disconnected without error",
         [](EventBus& b) {
             // Connected first, so the disconnect has a connected state to undo; with no error the
             // label drops back to plain "Disconnected".
             Publish(b, OBSConnected{"30.1.2", {}});
             Publish(b, OBSDisconnected{std::nullopt, {}});
         },
         {{"connectionLabel", "Disconnected"}}},
        {"disconnected with error",
         [](EventBus& b) {
             // The wrapped error is shown as its outer text, ": ", then the inner text, after
             // "Error: ".
             Publish(b, OBSDisconnected{Error::wrap("read failed", Error("connection reset")), {}});
         },
         {{"connectionLabel", "Disconnected (Error: read failed: connection reset)"}}},
        {"web server with two addresses and TLS",
         [](EventBus& b) {
             // With two addresses only the first is shown, then "(and others)" before the port;
             // the true flag adds "(TLS)".
             Publish(b, WebServerStarted{"8443", true, {"192.168.1.5", "10.0.0.2"}, {}});
         },
         {{"webServerStatusLabel", "Running at http://192.168.1.5 (and others):8443 (TLS)"}}},
        {"web server with one address",
         [](EventBus& b) {
             Publish(b, WebServerStarted{"8080", false, {"192.168.1.5"}, {}});
         },
         {{"webServerStatusLabel", "Running at http://192.168.1.5:8080"}}},
        {"web server without addresses",
         [](EventBus& b) {
             // An empty address list falls back to the port alone.
             Publish(b, WebServerStarted{"8080", false, {}, {}});
         },
         {{"webServerStatusLabel", "Running on port 8080"}}},
        {"web server stopped resets only the WebSocket count",
         [](EventBus& b) {
             Publish(b, WebServerStarted{"8080", false, {}, {}});
             Publish(b, WebSocketClientsChanged{{}, 3});
             Publish(b, WebRTCConnectionsChanged{{}, 2});
             // The stop shows its reason in parentheses and resets the WebSocket count to "-",
             // while the WebRTC count of 2 set before it stays.
             Publish(b, WebServerStopped{"context canceled", {}});
         },
         {{"webServerStatusLabel", "Stopped (context canceled)"},
          {"webServerUsersLabel", "-"},
          {"livePreviewUsersLabel", "2"}}},
        {"client counts",
         [](EventBus& b) {
             Publish(b, WebSocketClientsChanged{{}, 12});
             // A count of zero shows "0", not "-", so "-" means no count was ever received.
             Publish(b, WebRTCConnectionsChanged{{}, 0});
         },
         {{"webServerUsersLabel", "12"}, {"livePreviewUsersLabel", "0"}}},
        {"media ready without audio device",
         [](EventBus& b) {
             // Only the video device is set, so the text after "Audio: " stays empty.
             MediaSourceReady ready;
             ready.VideoDeviceName = "OBS Virtual Camera";
             Publish(b, ready);
         },
         {{"livePreviewStatusLabel", "Video: OBS Virtual Camera, Audio: "}}},
        {"media stopped hides its reason",
         [](EventBus& b) {
             // The stop's reason is not shown, unlike Lost, Failed and FATAL ERROR below, which
             // all append theirs.
             Publish(b, MediaSourceStopped{{}, "virtual camera stopped"});
         },
         {{"livePreviewStatusLabel", "Inactive"}}},
        {"media lost",
         [](EventBus& b) {
             Publish(b, MediaSourceLost{{}, "video track ended"});
         },
         {{"livePreviewStatusLabel", "Lost: video track ended"}}},
        {"media acquire failed",
         [](EventBus& b) {
             Publish(b, MediaAcquireFailed{{}, "no video device"});
         },
         {{"livePreviewStatusLabel", "Failed: no video device"}}},
        {"media unrecoverable",
         [](EventBus& b) {
             Publish(b, MediaSourceUnrecoverable{{}, "driver crashed"});
         },
         {{"livePreviewStatusLabel", "FATAL ERROR: driver crashed"}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // A fresh harness per case, so records from an earlier case cannot leak into the labels of
        // the next.
        Harness h;
        Harness::pump();
        // The expected map starts from the placeholders read off the window, then each changed
        // label is overwritten; the first test pins what those placeholders are.
        Labels expected = labels(h);
        for (const auto& [name, text] : c.changed) expected[name] = text;
        c.publish(*h.bus);
        Harness::pump();
        EXPECT_EQ(labels(h), expected);
    }
}

// Builds a shared Program; callers pass an empty string or a default GoTime where a card should
// fall back.
ProgramPtr program(std::string id, std::string title, std::string source, GoTime start,
                   GoTime end) {
    auto p = std::make_shared<Program>();
    p->ID = std::move(id);
    p->Title = std::move(title);
    p->SourceName = std::move(source);
    p->Start = start;
    p->End = end;
    return p;
}

// A time in its own zone, far from the machine's: cards show it as written.
GoTime at(int hour, int minute, int second) {
    // The offset is 5*3600+1800 = 19800 s, five and a half hours east of UTC, so a half-hour zone
    // unlike most machines' local one.
    return GoTime::fromCivil({2024, 3, 1, hour, minute, second, 0}, 5 * 3600 + 1800);
}

TEST(GuiWindow, ProgramCardsFollowTheProgramIdentifiers) {
    const auto news = program("p1", "Morning News", "news", at(9, 0, 0), at(10, 30, 15));
    // Same ID "p1" as news with a new title and end; the steps show when that change reaches the
    // card.
    const auto renamed = program("p1", "Renamed", "news", at(9, 0, 0), at(11, 0, 0));
    // No title: the card shows the source name; the default end shows "--:--:--".
    const auto clip = program("p2", "", "clip.mp4", at(10, 30, 15), GoTime());
    // Neither title nor source leaves the card's title empty rather than "N/A"; the end, earlier
    // in the day than the start, is shown unchanged.
    const auto nameless = program("p3", "", "", at(23, 59, 59), at(0, 0, 1));
    const auto fallback = program(kDefaultSourceID, kDefaultSourceTitle, "", {}, {});

    struct Step {
        ProgramPtr target, next;
        const char* current;
        const char* following;
    };
    // The steps run in order on one harness, so each expectation depends on what the step before
    // left: the fourth clears the current card while the next one stays, and the sixth shows
    // "Renamed" because the fifth changed the current identifier.
    const Step steps[] = {
        {nullptr, nullptr, "N/A|--:--:--|--:--:--", "N/A|--:--:--|--:--:--"},
        {news, clip, "Morning News|09:00:00|10:30:15", "clip.mp4|10:30:15|--:--:--"},
        // Same identifiers: a changed title waits for the next change of identifier.
        {renamed, clip, "Morning News|09:00:00|10:30:15", "clip.mp4|10:30:15|--:--:--"},
        {nullptr, clip, "N/A|--:--:--|--:--:--", "clip.mp4|10:30:15|--:--:--"},
        {fallback, nameless, "Default Source|--:--:--|--:--:--", "|23:59:59|00:00:01"},
        {renamed, nullptr, "Renamed|09:00:00|11:00:00", "N/A|--:--:--|--:--:--"},
    };
    Harness h;
    for (const auto& s : steps) {
        SCOPED_TRACE(s.current);
        // Only target and next vary between steps; the time and Duration(0) are the same kind of
        // value each time.
        Publish(*h.bus, TargetProgramState{GoTime::now(), s.target, s.next, Duration(0)});
        Harness::pump();
        EXPECT_EQ(h.card("currentProgramCard").toStdString(), s.current);
        EXPECT_EQ(h.card("nextProgramCard").toStdString(), s.following);
    }
}

TEST(GuiWindow, ReportsEveryFailedSubscriptionAndStillWorks) {
    // With a closed bus every subscription fails, and each failure is logged as an ERROR line on
    // the console.
    Harness h(/*closedBus=*/true);
    std::vector<std::string> failures;
    for (const auto& line : h.console.lines()) {
        // rfind with position 0 only matches at the start, so this is a prefix test.
        if (line.rfind("ERROR ", 0) == 0) failures.push_back(line);
    }
    // Compared index by index, so this list must keep the order in which the GUI subscribes.
    const char* records[] = {
        "OBSConnected",       "OBSDisconnected",          "WebServerStarted",
        "WebServerStopped",   "WebSocketClientsChanged",  "WebRTCConnectionsChanged",
        "MediaSourceReady",   "MediaSourceStopped",       "MediaSourceLost",
        "MediaAcquireFailed", "MediaSourceUnrecoverable", "TargetProgramState"};
    // ASSERT first so the loop below never indexes past either array.
    ASSERT_EQ(failures.size(), std::size(records));
    for (std::size_t i = 0; i < failures.size(); ++i) {
        EXPECT_EQ(failures[i],
                  std::string("ERROR Failed to subscribe to ") + records[i] + ": bus is closed");
    }
    // The activity log is fed by a direct call, so it still shows lines although no subscription
    // exists.
    h.gui->AddLogMessage("still logging");
    Harness::pump();
    EXPECT_EQ(h.logLines(), QStringList{"still logging"});
}

TEST(GuiActivityLog, KeepsEveryLineInOrderFromManyThreads) {
    Harness h;
    // 4 threads of 12500 lines each give 50000 lines.
    constexpr int kThreads = 4;
    constexpr int kPerThread = 12500;
    {
        // The jthreads join when this block ends, so every write has returned before the pump.
        std::vector<std::jthread> writers;
        for (int t = 0; t < kThreads; ++t) {
            writers.emplace_back([&h, t] {
                for (int i = 0; i < kPerThread; ++i) {
                    h.gui->AddLogMessage(std::to_string(t) + ":" + std::to_string(i));
                }
            });
        }
    }
    Harness::pump();
    const QStringList lines = h.logLines();
    ASSERT_EQ(lines.size(), kThreads * kPerThread);
    // Next index expected from each thread: lines of different threads may interleave, but each
    // thread's own must come in order, e.g. "1:0", "0:0", "1:1" passes while "0:1" before "0:0"
    // fails.
    std::vector<int> next(kThreads, 0);
    for (const QString& line : lines) {
        const QStringList parts = line.split(':');
        const int t = parts[0].toInt();
        ASSERT_EQ(parts[1].toInt(), next[t]) << "thread " << t << " out of order";
        ++next[t];
    }

    // The list follows the newest line.
    h.window()->show();
    QCoreApplication::processEvents();
    h.gui->AddLogMessage("newest");
    Harness::pump();
    QCoreApplication::processEvents();
    auto* view = h.window()->findChild<QListView*>("logListWidget");
    // A maximum above zero proves the list overflows its viewport, so being at the maximum means
    // something.
    EXPECT_GT(view->verticalScrollBar()->maximum(), 0);
    EXPECT_EQ(view->verticalScrollBar()->value(), view->verticalScrollBar()->maximum());
    // A point two pixels above the viewport's bottom lies in the last visible row, which must be
    // the newest line.
    const QModelIndex bottom = view->indexAt(QPoint(1, view->viewport()->height() - 2));
    EXPECT_EQ(bottom.data().toString(), "newest");
}

TEST(GuiActivityLog, ShowsTheLoggersOperatorLinesOnly) {
    Harness h;
    // Every level argument is Debug, so the lines the GUI does not get are not held off by a level
    // set here.
    auto log = logger::Logger::NewLogger(
        [gui = h.gui](std::string line) { gui->AddLogMessage(std::move(line)); },
        logger::Level::Debug, logger::Level::Debug, logger::Level::Debug, "");
    auto obs = log->WithModule("obsclient");
    obs->Debug("Polling");
    obs->Info("Connecting");
    obs->InfoGui("Connected to OBS", "obsVersion", "30.1.2");
    Harness::pump();
    const QStringList lines = h.logLines();
    ASSERT_EQ(lines.size(), 1);
    // Only the InfoGui line arrives: a "[hh:mm:ss]: " prefix, the message and its key=value pair,
    // without the module name.
    EXPECT_TRUE(QRegularExpression(R"(^\[\d\d:\d\d:\d\d\]: Connected to OBS obsVersion=30\.1\.2$)")
                    .match(lines[0])
                    .hasMatch())
        << lines[0].toStdString();
}

TEST(GuiActivityLog, ShowsAMultiLineMessageOnOneRow) {
    Harness h;
    h.gui->AddLogMessage("first attempt: timeout\n\nsecond attempt: refused");
    Harness::pump();
    // Each newline becomes a space, so the blank line in between leaves two spaces.
    EXPECT_EQ(h.logLines(), QStringList{"first attempt: timeout  second attempt: refused"});
}

// Saves the window with a program on air for a person to look at (status_window.png in the
// working folder, or in TREVANIK_SCREENSHOT_DIR).
TEST(GuiScreenshot, WindowWithAProgramOnAir) {
    Harness h;
    Publish(*h.bus, OBSConnected{"30.1.2", {}});
    Publish(*h.bus, WebServerStarted{"8080", false, {"192.168.1.5", "10.0.0.2"}, {}});
    Publish(*h.bus, WebSocketClientsChanged{{}, 2});
    MediaSourceReady ready;
    ready.VideoDeviceName = "OBS Virtual Camera";
    ready.AudioDeviceName = "Line In";
    Publish(*h.bus, ready);
    Publish(*h.bus, WebRTCConnectionsChanged{{}, 1});
    Publish(*h.bus,
            TargetProgramState{
                GoTime::now(), program("p1", "Morning News", "news", at(9, 0, 0), at(10, 30, 0)),
                program("p2", "", "weather.mp4", at(10, 30, 0), at(10, 45, 0)), Duration(0)});
    // Forty lines, stamped "[09:00:10]" to "[09:00:49]", enough to fill the list in the picture.
    for (int i = 0; i < 40; ++i) {
        h.gui->AddLogMessage("[09:00:" + std::to_string(10 + i) +
                             "]: Program switched title=Morning News");
    }
    // Taken inside the running loop, once the clock shows the time and the layout has made room
    // for the texts the records set.
    QImage shot;
    QStringList cutOff;
    // The predicate declines until the clock label leaves its placeholder, then runs pending
    // layout, grabs the window and notes every label narrower than its size hint, since such a
    // label cuts its text.
    ASSERT_TRUE(h.runUntil([&] {
        if (h.label("clockLabel") == "--:--:--") return false;
        // Delivers posted layout requests now, so label widths match the texts the records set
        // before measuring and grabbing.
        QCoreApplication::sendPostedEvents(nullptr, QEvent::LayoutRequest);
        shot = h.window()->grab().toImage();
        for (const QLabel* label : h.window()->findChildren<QLabel*>()) {
            if (label->width() < label->sizeHint().width()) cutOff << label->text();
        }
        return true;
    }));
    EXPECT_TRUE(cutOff.isEmpty()) << cutOff.join(", ").toStdString();

    const char* dir = std::getenv("TREVANIK_SCREENSHOT_DIR");
    // TREVANIK_SCREENSHOT_DIR when set, otherwise the current directory.
    const QString path = QDir(dir ? dir : ".").absoluteFilePath("status_window.png");
    ASSERT_TRUE(shot.save(path, "PNG")) << path.toStdString();
    std::printf("screenshot: %s\n", path.toStdString().c_str());

    // Read back from disk, so the checks cover the saved PNG and not only the image in memory.
    const QImage saved(path);
    ASSERT_EQ(saved.size(), QSize(800, 600));
    // The window's corner shows the theme's background colour.
    EXPECT_EQ(saved.pixelColor(2, 2), QColor(40, 40, 40));
}

}  // namespace
}  // namespace trevanik::gui::testing
