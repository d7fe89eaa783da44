// Source previews with a stand-in segmenter whose behaviour the source address chooses, and all
// periods shortened: readiness, time-outs, the automatic stop, stopping, folders and the races
// between them.
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "backend/webserver/internal/sourcepreview/find_parvolet.h"
#include "backend/webserver/internal/sourcepreview/limited_writer.h"
#include "backend/webserver/internal/sourcepreview/manager.h"
#include "backend/webserver/internal/sourcepreview/step_filter.h"
#include "platform/linux/process/process.h"
#include "tests/support/child_process/child_process.h"
#include "tests/support/peer_key/peer_key.h"
#include "tests/support/temp_dir/temp_dir.h"
#include "tests/support/wait/poll_until.h"
#include "tests/webserver/manual_timers.h"
#include "tests/webserver/support.h"

namespace trevanik::webserver::sourcepreview {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::Not;
using ::testing::StartsWith;
using trevanik::testing::kPollLimit;
using trevanik::testing::LogCapture;
using trevanik::testing::ManualTimers;
using trevanik::testing::pollFor;
using trevanik::testing::pollUntil;
using trevanik::testing::readFile;
using trevanik::testing::segmentWritten;
using trevanik::testing::TempDir;
namespace fs = std::filesystem;

// What a preview reported, in order. The callbacks share the state, so a preview that reports
// after the test's object is gone writes into that state. Once frozen (its preview was stopped),
// any further report counts as a late delivery.
class PreviewEvents {
  public:
    struct Event {
        std::string kind;
        std::string text;
        bool operator==(const Event&) const = default;
        friend void PrintTo(const Event& e, std::ostream* os) { *os << e.kind << ": " << e.text; }
    };
    using List = std::vector<Event>;

    Callbacks callbacks() {
        auto add = [state = state_](const char* kind) {
            return [state, kind](const std::string& text) {
                std::lock_guard lock(state->mu);
                if (state->frozen) ++lateCount();
                state->events.push_back({kind, text});
                state->cv.notify_all();
            };
        };
        return {add("ready"), add("error"), add("stopped")};
    }
    bool waitCount(std::size_t n, std::chrono::milliseconds timeout = 3s) {
        std::unique_lock lock(state_->mu);
        return state_->cv.wait_for(lock, timeout, [&] { return state_->events.size() >= n; });
    }
    List all() const {
        std::lock_guard lock(state_->mu);
        return state_->events;
    }
    void freeze() {
        std::lock_guard lock(state_->mu);
        state_->frozen = true;
    }
    static int lateDeliveries() { return lateCount().load(); }

  private:
    static std::atomic<int>& lateCount() {
        static std::atomic<int> count{0};
        return count;
    }
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        List events;
        bool frozen = false;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

// Waits until the process has ended: gone, or a zombie left to whoever adopted it.
::testing::AssertionResult processGone(pid_t pid) {
    return pollUntil([pid] { return trevanik::testing::processEnded(pid); }, kPollLimit,
                     "the end of process " + std::to_string(pid));
}

// The processes whose parent is `parent`, collected or not.
std::vector<pid_t> childrenOf(pid_t parent) {
    std::vector<pid_t> out;
    for (const auto& entry : fs::directory_iterator("/proc")) {
        const std::string name = entry.path().filename();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream stat(entry.path() / "stat");
        std::string line;
        if (!std::getline(stat, line)) continue;
        auto close = line.rfind(')');
        if (close == std::string::npos) continue;
        std::istringstream rest(line.substr(close + 2));
        std::string state;
        pid_t ppid = 0;
        rest >> state >> ppid;
        if (ppid == parent) out.push_back(static_cast<pid_t>(std::stoi(name)));
    }
    return out;
}

// Short periods, except for the time-out and the automatic stop: the tests of those shorten them
// themselves, and in the others neither may come between the steps on a busy machine.
Options fastOptions() {
    Options o;
    o.pollInterval = 20ms;
    o.readyTimeout = 10s;
    o.maxRuntime = 30s;
    o.stopDelay = 20ms;
    o.killGrace = 300ms;
    // The limit has tests of its own; stopped previews keep their places until their child is
    // collected, which the race tests' many quick starts must not run into on a busy machine.
    o.maxRunning = 64;
    o.programDir = fs::path(FAKE_PARVOLET_DIR);
    o.searchPath = "";
    return o;
}

// How long a test waits at most for a child that ends when asked: on manual time its grace
// period never runs out by itself, and a busy machine may take seconds.
constexpr std::chrono::milliseconds kChildEnds = 30s;

// The program's own periods, on a time that only the test moves.
Options manualOptions(const std::shared_ptr<ManualTimers>& timers) {
    Options o;
    o.maxRunning = 64;
    o.programDir = fs::path(FAKE_PARVOLET_DIR);
    o.searchPath = "";
    o.timers = timers;
    return o;
}

PreviewRequest request(const std::string& conn, const std::string& uri) {
    return {.connectionID = conn,
            .remoteAddr = "127.0.0.1",
            .address = trevanik::testing::peerKey("127.0.0.1"),
            .sourceURI = uri,
            .inputKind = "ffmpeg_source"};
}

struct Rig {
    explicit Rig(Options options = fastOptions())
        : hls(dir / "hls"),
          pollInterval(options.pollInterval),
          timers(std::dynamic_pointer_cast<ManualTimers>(options.timers)) {
        auto m = Manager::New(logs.log, hls.string(), options);
        EXPECT_TRUE(m.ok()) << (m.ok() ? "" : m.error().text());
        if (m.ok()) manager = std::move(m.value());
    }
    // Whatever a test left waiting on its time (a stubborn child's grace period) ends by itself.
    ~Rig() {
        if (timers) timers->runFree();
    }
    // On manual time: once the child's playlist names a segment, moves the time on to the
    // preview's next look at it, which finds it ready; no wait longer than a look is fired. With
    // one preview looking at its playlist at a time, no other's looks can run the time on to its
    // time-out meanwhile.
    bool readyAfterLook(int n, PreviewEvents& events) {
        return segmentWritten(folder(n)) &&
               timers->stepUntil([&] { return !events.all().empty(); }, pollInterval);
    }
    Status start(const std::string& conn, const std::string& uri, PreviewEvents& events) {
        return manager->StartPreview(request(conn, uri), events.callbacks());
    }
    fs::path folder(int n) const { return hls / ("preview-" + std::to_string(n)); }

    TempDir dir;
    LogCapture logs;
    fs::path hls;
    std::chrono::milliseconds pollInterval;
    std::shared_ptr<ManualTimers> timers;
    std::unique_ptr<Manager> manager;
};

// The fake's process number, once it has written it; 0 when it did not in time.
pid_t fakePid(const fs::path& folder) {
    pid_t pid = 0;
    pollFor([&] { return static_cast<bool>(std::ifstream(folder / "fake.pid") >> pid); },
            kPollLimit);
    return pid;
}

TEST(PreviewFinder, LooksBesideTheProgramThenOnAbsoluteSearchPathFolders) {
    TempDir dir;
    auto makeProgram = [&](const std::string& folder, mode_t mode) {
        fs::create_directories(dir / folder);
        std::ofstream(dir / folder / "parvolet") << "#!/bin/sh\n";
        fs::permissions(dir / folder / "parvolet", static_cast<fs::perms>(mode));
    };
    makeProgram("beside", 0644);  // beside the program, existing is enough
    makeProgram("onpath", 0755);
    makeProgram("plain", 0644);  // on the path but not executable
    makeProgram("relative", 0755);
    const std::string onPath = (dir / "onpath").string();
    const std::string plain = (dir / "plain").string();

    struct Case {
        std::string name;
        fs::path programDir;
        std::string searchPath;
        std::string want;  // empty: not found
    };
    const Case cases[] = {
        {"beside wins", dir / "beside", onPath, (dir / "beside" / "parvolet").string()},
        {"search path", dir / "nothing", plain + ":" + onPath, onPath + "/parvolet"},
        {"no program folder", "", onPath, onPath + "/parvolet"},
        {"relative entries count for nothing", dir / "nothing", ":.:relative", ""},
        {"nowhere", dir / "nothing", plain, ""},
    };
    // The relative entries would find "relative/parvolet" from this folder.
    const fs::path previous = fs::current_path();
    fs::current_path(dir.path());
    for (const auto& c : cases) {
        auto found = findParvoletBinary(c.programDir, c.searchPath);
        if (c.want.empty()) {
            ASSERT_FALSE(found.ok()) << c.name;
            EXPECT_EQ(found.error().text(), "parvolet binary not found") << c.name;
        } else {
            ASSERT_TRUE(found.ok()) << c.name;
            EXPECT_EQ(found.value(), c.want) << c.name;
        }
    }
    fs::current_path(previous);
}

TEST(PreviewManager, WithoutTheCompanionEveryStartFailsWithOneMessage) {
    Options o = fastOptions();
    o.programDir = fs::path("/nonexistent");
    Rig rig(o);
    EXPECT_EQ(rig.manager->parvoletPath(), "");
    EXPECT_EQ(rig.logs.count("parvolet binary not found - preview requests will fail"), 1u);
    PreviewEvents events;
    Status st = rig.start("c1", "fake://ready", events);
    ASSERT_FALSE(st.ok());
    EXPECT_EQ(st.error().text(), "parvolet binary not found");
    EXPECT_EQ(events.all(),
              (PreviewEvents::List{
                  {"error", "parvolet binary not found. Please ensure parvolet is installed."}}));
    EXPECT_FALSE(fs::exists(rig.folder(1)));
}

TEST(PreviewManager, CreationEmptiesThePreviewFolderAndShutdownRemovesIt) {
    TempDir dir;
    LogCapture logs;
    fs::create_directories(dir / "hls" / "preview-7");
    std::ofstream(dir / "hls" / "preview-7" / "playlist.m3u8") << "#EXTM3U\n";
    auto m = Manager::New(logs.log, (dir / "hls").string(), fastOptions());
    ASSERT_TRUE(m.ok());
    EXPECT_TRUE(fs::is_directory(dir / "hls"));
    EXPECT_TRUE(fs::is_empty(dir / "hls"));
    EXPECT_TRUE(m.value()->Shutdown().ok());
    EXPECT_FALSE(fs::exists(dir / "hls"));
    EXPECT_EQ(logs.count("Preview manager shutdown: no active previews"), 1u);
    EXPECT_TRUE(m.value()->Shutdown().ok());  // once only
    EXPECT_EQ(logs.count("Preview manager shutdown complete"), 1u);
}

TEST(PreviewManager, RefusesFoldersThatHoldTheWorkingFolderAndFoldersItCannotMake) {
    TempDir dir;
    LogCapture logs;
    fs::create_directories(dir / "work" / "sub");
    std::ofstream(dir / "work" / "keep.txt") << "keep";
    std::ofstream(dir / "work" / "file") << "a file";
    const fs::path previous = fs::current_path();
    fs::current_path(dir / "work");
    for (const std::string& path :
         std::vector<std::string>{".", "", "sub/..", "..", (dir / "work").string()}) {
        auto m = Manager::New(logs.log, path, fastOptions());
        ASSERT_FALSE(m.ok()) << path;
        EXPECT_THAT(m.error().text(), StartsWith("failed to create HLS base directory: ")) << path;
    }
    auto m = Manager::New(logs.log, "file/hls", fastOptions());
    fs::current_path(previous);
    ASSERT_FALSE(m.ok());
    EXPECT_EQ(m.error().text(), "failed to create HLS base directory: mkdir file: not a directory");
    EXPECT_EQ(readFile(dir / "work" / "keep.txt"), "keep");
    EXPECT_TRUE(fs::is_directory(dir / "work" / "sub"));
}

// On the program's own periods, stepped by the test: the automatic stop comes 30 s after the
// preview became ready, the stop 100 ms after its message, and a child that ends when asked does
// so within its grace period however long the machine takes, since that time does not move.
TEST(PreviewManager, AReadyPreviewIsAnnouncedThenStopsByItselfAndCleansUp) {
    auto timers = std::make_shared<ManualTimers>();
    Rig rig(manualOptions(timers));
    PreviewEvents events;
    ASSERT_TRUE(rig.start("c1", "fake://ready", events).ok());
    ASSERT_TRUE(rig.readyAfterLook(1, events));
    EXPECT_EQ(events.all(), (PreviewEvents::List{{"ready", "/hls/preview-1/playlist.m3u8"}}));
    const pid_t pid = fakePid(rig.folder(1));
    EXPECT_TRUE(fs::exists(rig.folder(1) / "playlist.m3u8"));

    EXPECT_EQ(timers->fireNext(), 30s);
    ASSERT_TRUE(events.waitCount(2));
    EXPECT_EQ(events.all()[1],
              (PreviewEvents::Event{"stopped", "Preview automatically stopped after 30 seconds"}));
    EXPECT_TRUE(fs::exists(rig.folder(1)));  // the message comes before the stop
    EXPECT_EQ(timers->fireNext(), 100ms);
    ASSERT_TRUE(rig.logs.waitFor("Preview stopped and cleaned up", 1, kChildEnds));
    EXPECT_FALSE(fs::exists(rig.folder(1)));
    EXPECT_TRUE(processGone(pid));
    EXPECT_EQ(rig.logs.count("Process terminated gracefully"), 1u);
    EXPECT_EQ(rig.logs.count("Preview auto-stopped after maximum runtime"), 1u);
    EXPECT_EQ(events.all().size(), 2u);

    // Numbers run on; the connection may preview again.
    PreviewEvents again;
    ASSERT_TRUE(rig.start("c1", "fake://ready", again).ok());
    ASSERT_TRUE(rig.readyAfterLook(2, again));
    EXPECT_EQ(again.all(), (PreviewEvents::List{{"ready", "/hls/preview-2/playlist.m3u8"}}));
}

// On a time that only the test moves, and with the segment entry written by the test itself:
// looks at the preliminary playlist find nothing, the first look after the entry finds it.
TEST(PreviewManager, APreliminaryPlaylistIsNotReadyUntilItNamesASegment) {
    auto timers = std::make_shared<ManualTimers>();
    Rig rig(manualOptions(timers));
    PreviewEvents events;
    ASSERT_TRUE(rig.start("c1", "fake://never", events).ok());
    ASSERT_TRUE(trevanik::testing::playlistHolds(rig.folder(1), "#EXTM3U"));
    for (std::size_t look = 1; look <= 3; ++look) {
        EXPECT_EQ(timers->fireNext(), 500ms);
        ASSERT_TRUE(rig.logs.waitFor("Playlist exists but has no segments yet, waiting...", look));
    }
    EXPECT_TRUE(events.all().empty());
    std::ofstream(rig.folder(1) / "playlist.m3u8", std::ios::app)
        << "#EXTINF:2.000000,\nsegment000.ts\n";
    ASSERT_TRUE(rig.readyAfterLook(1, events));
    EXPECT_EQ(timers->elapsed(), 2s);  // the fourth look
    EXPECT_EQ(events.all(), (PreviewEvents::List{{"ready", "/hls/preview-1/playlist.m3u8"}}));
}

// The child's standard error reaches the operator with every address in it redacted, and no
// log line carries the secret either.
// A web page run tells the steps of its start on standard error: the time-out names the last,
// and the error tail keeps only what else the run wrote.
TEST(PreviewManager, NoSegmentInTimeGivesOneTimeOutWithTheRedactedErrorTail) {
    struct Case {
        std::string uri;
        std::string beforeTail;
        std::string tailHas;  // empty: the text ends before any tail
    };
    const std::string timedOut =
        "preview generation timed out after 3s. Playlist file was not created.";
    const Case cases[] = {
        {"fake://never?passphrase=hunter2",
         timedOut + "\nStderr: ", "Failed to open input: fake://never?REDACTED"},
        {"fake://user:hunter2@never",
         timedOut + "\nStderr: ", "Failed to open input: fake://REDACTED@never"},
        {"https://steps",
         timedOut + " Last step: page load (waiting for the page to arrive).\nStderr: ",
         "[2026-01-01 00:00:00] [ERROR] Audio capture error: no sink\n"},
        // Nothing but steps: no empty error output follows.
        {"https://steps/only", timedOut + " Last step: page load (waiting for the page to arrive).",
         ""},
    };
    for (const auto& c : cases) {
        Options o = fastOptions();
        o.readyTimeout = 3s;  // the child has long written its lines by then
        Rig rig(o);
        PreviewEvents events;
        ASSERT_TRUE(rig.start("c1", c.uri, events).ok());
        ASSERT_TRUE(events.waitCount(1, 5s)) << c.uri;
        ASSERT_TRUE(rig.logs.waitFor("Preview stopped and cleaned up")) << c.uri;
        auto all = events.all();
        ASSERT_EQ(all.size(), 1u) << c.uri;
        EXPECT_EQ(all[0].kind, "error");
        if (c.tailHas.empty()) {
            EXPECT_EQ(all[0].text, c.beforeTail) << c.uri;
        }
        ASSERT_THAT(all[0].text, StartsWith(c.beforeTail)) << c.uri;
        const std::string tail = all[0].text.substr(c.beforeTail.size());
        EXPECT_THAT(tail, HasSubstr(c.tailHas)) << c.uri;
        EXPECT_THAT(tail, Not(HasSubstr("[STEP ]"))) << c.uri;
        EXPECT_THAT(all[0].text, Not(HasSubstr("hunter2")));
        for (const auto& line : rig.logs.lines()) EXPECT_THAT(line, Not(HasSubstr("hunter2")));
        EXPECT_FALSE(fs::exists(rig.folder(1))) << c.uri;
        // Once the manager has waited for every preview's thread, nothing more can come.
        ASSERT_TRUE(rig.manager->Shutdown().ok());
        EXPECT_EQ(events.all().size(), 1u) << c.uri;
    }
}

// On the program's own periods, stepped one look at the playlist after the other: the time-out
// comes exactly 30 s after the start, neither before nor after, and ends the preview.
TEST(PreviewManager, TheTimeOutComesThirtySecondsAfterTheStartAndEndsThePreview) {
    auto timers = std::make_shared<ManualTimers>();
    Rig rig(manualOptions(timers));
    PreviewEvents events;
    ASSERT_TRUE(rig.start("c1", "fake://never", events).ok());
    ASSERT_TRUE(timers->stepUntil([&] { return !events.all().empty(); }));
    EXPECT_EQ(timers->elapsed(), 30s);
    auto all = events.all();
    ASSERT_EQ(all.size(), 1u);
    EXPECT_EQ(all[0].kind, "error");
    // The child's error line may come after the time-out, which the test's time brings at once.
    EXPECT_THAT(all[0].text, StartsWith("preview generation timed out after 30s. Playlist file was "
                                        "not created."));
    EXPECT_EQ(rig.logs.count({"Preview timeout", "timeout=30s"}), 1u);
    ASSERT_TRUE(rig.logs.waitFor("Preview stopped and cleaned up", 1, kChildEnds));
    EXPECT_FALSE(fs::exists(rig.folder(1)));
    EXPECT_EQ(rig.logs.count("Process terminated gracefully"), 1u);
    ASSERT_TRUE(rig.manager->Shutdown().ok());
    EXPECT_EQ(events.all().size(), 1u);
}

// A child that ends before its playlist names a segment is reported as soon as it ends, not at
// the time-out and not at the next look at the playlist (the time does not move here), with all
// that it wrote last; one that wrote its whole playlist before ending is ready.
TEST(PreviewManager, AChildThatEndsIsLookedAtAtOnce) {
    struct Case {
        std::string uri;
        std::string kind;
        std::string textHas;
    };
    const std::string early = "parvolet exited before the preview was ready\nStderr: ";
    const Case cases[] = {
        {"fake://crash", "error", early + "[2026-01-01 00:00:00] [ERROR] decoder exploded\n"},
        {"fake://missing?token=hunter2", "error",
         "[ERROR] Input file does not exist: fake://missing?REDACTED\n"},
        {"fake://user:hunter2@missing", "error",
         "[ERROR] Input file does not exist: fake://REDACTED@missing\n"},
        {"fake://short", "ready", "/hls/preview-1/playlist.m3u8"},
    };
    for (const auto& c : cases) {
        auto timers = std::make_shared<ManualTimers>();
        Rig rig(manualOptions(timers));
        PreviewEvents events;
        ASSERT_TRUE(rig.start("c1", c.uri, events).ok());
        ASSERT_TRUE(events.waitCount(1, 10s)) << c.uri;
        EXPECT_EQ(timers->elapsed(), 0s) << c.uri;
        const auto got = events.all()[0];
        EXPECT_EQ(got.kind, c.kind) << c.uri;
        EXPECT_THAT(got.text, HasSubstr(c.textHas)) << c.uri;
        if (c.kind == "ready") {
            EXPECT_TRUE(fs::exists(rig.folder(1) / "playlist.m3u8")) << c.uri;
            continue;
        }
        EXPECT_THAT(got.text, StartsWith(early)) << c.uri;
        EXPECT_THAT(got.text, Not(HasSubstr("hunter2")));
        for (const auto& line : rig.logs.lines()) EXPECT_THAT(line, Not(HasSubstr("hunter2")));
        EXPECT_EQ(rig.logs.count("Preview process exited before it was ready"), 1u) << c.uri;
        EXPECT_TRUE(pollUntil([&] { return !fs::exists(rig.folder(1)); })) << c.uri;
        EXPECT_TRUE(rig.logs.waitFor("Preview stopped and cleaned up")) << c.uri;
        EXPECT_EQ(events.all().size(), 1u) << c.uri;
    }
}

// A client may ask again and again for a source that does not play: its line comes once a
// minute, with the count held back since.
TEST(PreviewManager, ASourceThatDoesNotPlayIsToldOnceAMinute) {
    auto timers = std::make_shared<ManualTimers>();
    Rig rig(manualOptions(timers));
    int asked = 0;
    auto fails = [&] {
        PreviewEvents events;
        const std::string conn = "c" + std::to_string(++asked);
        return rig.start(conn, "fake://crash", events).ok() && events.waitCount(1, 10s) &&
               events.all()[0].kind == "error";
    };
    const std::string line = "Preview process exited before it was ready";
    for (int i = 0; i < 3; ++i) ASSERT_TRUE(fails()) << i;
    EXPECT_EQ(rig.logs.count(line), 1u);
    timers->advance(60s);
    ASSERT_TRUE(fails());
    EXPECT_EQ(rig.logs.count(line), 2u);
    EXPECT_EQ(rig.logs.count({line, "repeatsHeldBack=2"}), 1u);
}

TEST(PreviewManager, TheErrorTailKeepsTheLastKilobyteOfALongErrorOutput) {
    Options o = fastOptions();
    o.readyTimeout = 3s;  // the child has long written its lines by then
    Rig rig(o);
    PreviewEvents events;
    ASSERT_TRUE(rig.start("c1", "fake://chatty", events).ok());
    ASSERT_TRUE(events.waitCount(1, 5s));
    const std::string text = events.all()[0].text;
    const std::string tail = text.substr(text.find("\nStderr: ") + 9);
    ASSERT_EQ(tail.size(), 1024u);  // the last 16 of 80 lines of 64 bytes
    EXPECT_THAT(tail, StartsWith("chatty line 0064 "));
    EXPECT_THAT(tail, HasSubstr("chatty line 0079 "));
}

TEST(PreviewLimitedWriter, KeepsTheLastBytesAndKnowsWhenALineWasCut) {
    struct Case {
        std::string name;
        std::vector<std::string> writes;
        std::size_t size;
        std::string startsWith;
        bool cutMidLine;
    };
    const std::string line64 = std::string(63, 'x') + "\n";
    std::vector<std::string> smallPieces;
    for (int i = 0; i < 300; ++i) smallPieces.push_back(std::to_string(i % 10) + "bcdefghij");
    const Case cases[] = {
        {"3000 bytes in small pieces", smallPieces, 1024, "ghij8bcdefghij", true},
        {"one long write is kept whole", {std::string(5000, 'a')}, 5000, "aaaa", false},
        {"a long write after short ones", {"first\n", std::string(2000, 'b')}, 2000, "bbbb", false},
        {"cut at a line end", std::vector<std::string>(20, line64), 1024, "xxx", false},
        {"under the limit", {"one\n", "two\n"}, 8, "one\n", false},
    };
    for (const auto& c : cases) {
        LimitedWriter w(1024);
        for (const auto& piece : c.writes) w.Write(piece);
        EXPECT_EQ(w.text().size(), c.size) << c.name;
        EXPECT_THAT(w.text(), StartsWith(c.startsWith)) << c.name;
        EXPECT_EQ(w.cutMidLine(), c.cutMidLine) << c.name;
    }
}

// Step lines are kept apart, the latest as the step, however the reads fall; every other byte
// reaches the tail in order, also lines that only begin like a step line.
TEST(PreviewStepFilter, KeepsTheLatestStepApartFromTheTail) {
    const std::string stamp = "[2026-01-01 00:00:00] ";
    const std::string output = stamp + "[STEP ] display (starting)\n" + stamp +
                               "[ERROR] it broke\n" + "[not a step line]\n" + stamp +
                               "[STEP ] page load (waiting for the page)\n" + "plain text\n" +
                               stamp + "[STEP ] " + std::string(600, 's') + "\n" + stamp + "[STEP";
    const std::string tail = stamp + "[ERROR] it broke\n" + "[not a step line]\n" + "plain text\n" +
                             stamp + "[STEP ] " + std::string(600, 's') + "\n" + stamp + "[STEP";
    struct Case {
        std::string name;
        std::size_t piece;  // bytes a read
    };
    const Case cases[] = {{"one read", output.size()}, {"byte by byte", 1}, {"7 bytes a read", 7}};
    for (const auto& c : cases) {
        auto kept = std::make_shared<LimitedWriter>(4096);
        StepFilter filter(kept);
        EXPECT_EQ(filter.step(), "") << c.name;
        for (std::size_t at = 0; at < output.size(); at += c.piece) {
            filter.Write(std::string_view(output).substr(at, c.piece));
        }
        filter.Finish();
        EXPECT_EQ(filter.step(), "page load (waiting for the page)") << c.name;
        EXPECT_EQ(kept->text(), tail) << c.name;
    }
}

TEST(PreviewManager, TheChildGetsTwoArgumentsNullStreamsNoDescriptorsItsOwnGroupAndOurEnd) {
    auto timers = std::make_shared<ManualTimers>();
    Rig rig(manualOptions(timers));
    // A descriptor that a careless spawn would hand on; the terminate request blocked as the
    // program blocks it for its signal thread (the preview's thread inherits that); the
    // interrupt ignored, as for a background job.
    const int leaked = ::dup(1);
    sigset_t term, previous;
    sigemptyset(&term);
    sigaddset(&term, SIGTERM);
    pthread_sigmask(SIG_BLOCK, &term, &previous);
    auto oldInt = ::signal(SIGINT, SIG_IGN);
    PreviewEvents events;
    Status st = rig.start("c1", "fake://probe", events);
    const bool ready = rig.readyAfterLook(1, events);
    ::signal(SIGINT, oldInt);
    pthread_sigmask(SIG_SETMASK, &previous, nullptr);
    ::close(leaked);
    ASSERT_TRUE(st.ok());
    ASSERT_TRUE(ready);
    const std::string probe = readFile(rig.folder(1) / "probe.txt");
    EXPECT_THAT(probe, HasSubstr("fds: 0 1 2\n"));
    EXPECT_THAT(probe, HasSubstr("leader: yes\n"));
    // It ends with trevanik, however trevanik ends.
    EXPECT_THAT(probe, HasSubstr("parent-death signal: " + std::to_string(SIGHUP) + "\n"));
    EXPECT_THAT(probe, HasSubstr("SigBlk:\t0000000000000000\n"));
    const auto ignored = probe.find("SigIgn:\t");
    ASSERT_NE(ignored, std::string::npos);
    const auto ignoredMask = std::stoull(probe.substr(ignored + 8, 16), nullptr, 16);
    EXPECT_EQ(ignoredMask & ((1ull << (SIGINT - 1)) | (1ull << (SIGTERM - 1))), 0u);
    EXPECT_THAT(probe, HasSubstr("args: [fake://probe] [" + rig.folder(1).string() + "]\n"));
    EXPECT_THAT(probe, HasSubstr("stdin: /dev/null\nstdout: /dev/null\n"));
    // Asked to end, it ends within its grace period, whose time does not move here.
    ASSERT_TRUE(rig.manager->StopPreview("c1").ok());
    EXPECT_TRUE(rig.logs.waitFor("Process terminated gracefully", 1, kChildEnds));
    EXPECT_EQ(rig.logs.count("sending SIGKILL"), 0u);
}

// The grace period is the program's own, stepped by the test: a child that ignores the request
// is killed when its 5 s have run out, one that ends meanwhile is not, however slow it is.
TEST(PreviewManager, StoppingEndsTheWholeGroupAndKillsAChildThatIgnoresTheRequest) {
    struct Case {
        std::string uri;
        std::string logged;
        bool ignoresTheRequest;
    };
    const Case cases[] = {
        {"fake://stubborn", "Process did not terminate gracefully, sending SIGKILL", true},
        {"fake://helper", "Process terminated gracefully", false},
    };
    for (const auto& c : cases) {
        auto timers = std::make_shared<ManualTimers>();
        Rig rig(manualOptions(timers));
        PreviewEvents events;
        ASSERT_TRUE(rig.start("c1", c.uri, events).ok());
        ASSERT_TRUE(rig.readyAfterLook(1, events)) << c.uri;
        const pid_t pid = fakePid(rig.folder(1));
        pid_t helper = 0;
        if (c.uri == "fake://helper") {
            std::ifstream(rig.folder(1) / "helper.pid") >> helper;
            ASSERT_GT(helper, 0);
        }
        ASSERT_TRUE(rig.manager->StopPreview("c1").ok());
        if (c.ignoresTheRequest) {
            // The stop has returned while the grace period still runs: it never waits for it.
            ASSERT_TRUE(timers->waitForWaiters(1, 5s)) << c.uri;
            EXPECT_TRUE(fs::exists(rig.folder(1))) << c.uri;
            EXPECT_EQ(timers->fireNext(), 5s) << c.uri;
        }
        // The child is collected before the folder goes.
        EXPECT_TRUE(rig.logs.waitFor("Preview stopped and cleaned up", 1, kChildEnds)) << c.uri;
        EXPECT_TRUE(processGone(pid)) << c.uri;
        if (helper) {
            EXPECT_TRUE(processGone(helper)) << c.uri;
        }
        EXPECT_TRUE(pollUntil([&] { return !fs::exists(rig.folder(1)); })) << c.uri;
        EXPECT_TRUE(rig.logs.waitFor("Preview stopped and cleaned up")) << c.uri;
        EXPECT_EQ(rig.logs.count(c.logged), 1u) << c.uri;
        EXPECT_TRUE(rig.manager->StopPreview("c1").ok());  // nothing left to stop
        EXPECT_EQ(events.all().size(), 1u);
    }
}

// On a time that only the test moves, so that no time-out or automatic stop ends a preview
// between the steps.
TEST(PreviewManager, ANewStartOnAConnectionReplacesItsPreviewAndOthersRunOn) {
    auto timers = std::make_shared<ManualTimers>();
    Rig rig(manualOptions(timers));
    PreviewEvents first, second, other;
    ASSERT_TRUE(rig.start("c1", "fake://ready", first).ok());
    ASSERT_TRUE(rig.readyAfterLook(1, first));
    ASSERT_TRUE(rig.start("c2", "fake://ready?token=abc", other).ok());
    ASSERT_TRUE(rig.readyAfterLook(2, other));
    EXPECT_TRUE(fs::exists(rig.folder(1)));
    EXPECT_TRUE(fs::exists(rig.folder(2)));

    ASSERT_TRUE(rig.start("c1", "fake://ready", second).ok());
    EXPECT_EQ(
        rig.logs.count("Client requested new preview without stopping previous - auto-cancelling"),
        1u);
    EXPECT_TRUE(pollUntil([&] { return !fs::exists(rig.folder(1)); }, kChildEnds));
    ASSERT_TRUE(rig.readyAfterLook(3, second));
    EXPECT_EQ(second.all()[0].text, "/hls/preview-3/playlist.m3u8");
    EXPECT_TRUE(fs::exists(rig.folder(2)));
    EXPECT_EQ(first.all().size(), 1u);  // the replaced preview says nothing more
    EXPECT_EQ(rig.logs.count("token=abc"), 0u);
}

TEST(PreviewManager, StartFailuresAreReportedOnceWithTheirCause) {
    // The folder cannot be made: the preview folder has become a file.
    {
        Rig rig;
        fs::remove_all(rig.hls);
        std::ofstream(rig.hls) << "in the way";
        PreviewEvents events;
        ASSERT_FALSE(rig.start("c1", "fake://ready", events).ok());
        EXPECT_EQ(events.all(),
                  (PreviewEvents::List{{"error", "failed to create preview directory: mkdir " +
                                                     rig.hls.string() + ": not a directory"}}));
        fs::remove(rig.hls);
    }
    // The companion cannot be started: a file of its name that is not a program.
    {
        TempDir bin;
        std::ofstream(bin / "parvolet") << "not a program";
        fs::permissions(bin / "parvolet", fs::perms::owner_read | fs::perms::owner_write);
        Options o = fastOptions();
        o.programDir = bin.path();
        Rig rig(o);
        PreviewEvents events;
        ASSERT_TRUE(rig.start("c1", "fake://ready", events).ok());
        ASSERT_TRUE(events.waitCount(1));
        EXPECT_EQ(events.all()[0].text, "failed to spawn process: failed to start process: exec " +
                                            bin.file("parvolet") + ": permission denied");
        EXPECT_TRUE(rig.manager->StopPreview("c1").ok());
        // Once the manager has waited for every preview's thread, nothing more can come.
        ASSERT_TRUE(rig.manager->Shutdown().ok());
        EXPECT_EQ(events.all().size(), 1u);
    }
}

TEST(PreviewManager, AFaultWhileProcessingIsReportedAndLeavesNoChildBehind) {
    Rig rig;
    PreviewEvents events;
    auto callbacks = events.callbacks();
    callbacks.onReady = [](const std::string&) { throw std::runtime_error("boom"); };
    ASSERT_TRUE(rig.manager->StartPreview(request("c1", "fake://ready"), callbacks).ok());
    ASSERT_TRUE(events.waitCount(1));
    EXPECT_EQ(events.all()[0], (PreviewEvents::Event{"error", "internal error: boom"}));
    ASSERT_TRUE(rig.logs.waitFor("Preview stopped and cleaned up"));
    EXPECT_FALSE(fs::exists(rig.folder(1)));
    EXPECT_EQ(rig.logs.count("Preview processing panic"), 1u);
}

// Shutdown stops every preview in one grace period, not one after the other: all three children,
// which ignore the request, wait out their grace periods at the same time, and one step of 5 s
// ends them all.
TEST(PreviewManager, ShutdownStopsAllPreviewsTogetherAndRefusesLaterStarts) {
    auto timers = std::make_shared<ManualTimers>();
    Rig rig(manualOptions(timers));
    PreviewEvents events[3];
    std::vector<pid_t> pids;
    for (int i = 0; i < 3; ++i) {
        ASSERT_TRUE(rig.start("c" + std::to_string(i), "fake://stubborn", events[i]).ok());
        ASSERT_TRUE(rig.readyAfterLook(i + 1, events[i]));
        pids.push_back(fakePid(rig.folder(i + 1)));
    }
    Status shutdown;
    std::thread stopping([&] { shutdown = rig.manager->Shutdown(); });
    const bool together = timers->waitForWaiters(3, 5s);
    if (!together) timers->runFree();  // lets the shutdown end all the same
    EXPECT_TRUE(together);
    EXPECT_TRUE(fs::exists(rig.hls));  // the folder goes after the children
    EXPECT_EQ(timers->fireNext(), 5s);
    stopping.join();
    EXPECT_TRUE(shutdown.ok());
    for (pid_t pid : pids) EXPECT_TRUE(processGone(pid));
    EXPECT_FALSE(fs::exists(rig.hls));
    EXPECT_EQ(rig.logs.count("Process did not terminate gracefully, sending SIGKILL"), 3u);

    PreviewEvents late;
    EXPECT_FALSE(rig.start("c9", "fake://ready", late).ok());
    EXPECT_EQ(late.all(), (PreviewEvents::List{{"error", "Preview system not available"}}));
    EXPECT_FALSE(fs::exists(rig.hls / "preview-4"));
}

// At most `maxRunning` previews hold a child at once, and of those at most `maxPages` web page
// previews; beyond either a start is refused at once. A connection that replaces its preview
// takes its old one's place while that one is still stopping, but not the places of several; a
// refused start leaves no folder and uses no number; a place is free again once the child that
// held it has been collected. Stopped "stubborn" children hold their places for the whole grace
// period, whose time moves only when the test ends it.
TEST(PreviewLimit, StartsBeyondTheLimitAreRefusedAndAReplacementKeepsItsPlace) {
    struct Limit {
        std::string name;
        std::size_t maxRunning;
        std::size_t maxPages;
        std::string scheme;  // of the previews that count
        std::string refused;
        std::string error;
        std::string logged;
    };
    const Limit limits[] = {
        {"previews", 2, 64, "fake://",
         "Too many previews running (at most 2). Try again when one has stopped.",
         "too many previews running", "Cannot start preview - too many running"},
        {"web page previews", 64, 2, "https://",
         "Too many web page previews running (at most 2 at once on this machine). Try again when "
         "one has stopped.",
         "too many web page previews running",
         "Cannot start web page preview - too many running on this machine"},
    };
    struct Step {
        std::string name;
        std::string conn;
        std::string mode;
        int ready;                   // the preview number it gets; 0: refused
        std::vector<int> goneFirst;  // grace periods ended and folders gone before the start
    };
    const Step steps[] = {
        {"a first connection", "c1", "stubborn", 1, {}},
        {"a second connection", "c2", "ready", 2, {}},
        {"a third connection is refused", "c3", "ready", 0, {}},
        {"a replacement takes the old preview's place", "c1", "stubborn", 3, {}},
        {"a second replacement while the first old one still stops is refused",
         "c1",
         "ready",
         0,
         {}},
        {"places come back once the stopped children are collected", "c3", "ready", 4, {1, 3}},
    };
    for (const auto& limit : limits) {
        auto timers = std::make_shared<ManualTimers>();
        Options o = manualOptions(timers);
        o.maxRunning = limit.maxRunning;
        o.maxPages = limit.maxPages;
        Rig rig(o);
        std::vector<PreviewEvents> all;
        for (const auto& step : steps) {
            const std::string name = limit.name + ": " + step.name;
            if (!step.goneFirst.empty()) {
                ASSERT_TRUE(timers->stepUntil(
                    [&] {
                        return std::ranges::none_of(
                            step.goneFirst, [&](int n) { return fs::exists(rig.folder(n)); });
                    },
                    o.killGrace))
                    << name;
            }
            PreviewEvents& events = all.emplace_back();
            Status st = rig.start(step.conn, limit.scheme + step.mode, events);
            if (step.ready == 0) {
                // Answered at once, on the caller's thread.
                ASSERT_FALSE(st.ok()) << name;
                EXPECT_EQ(st.error().text(), limit.error) << name;
                EXPECT_EQ(events.all(), (PreviewEvents::List{{"error", limit.refused}})) << name;
                // Refused again within the minute: held back.
                EXPECT_EQ(rig.logs.count({limit.logged, "limit=2"}), 1u) << name;
                continue;
            }
            ASSERT_TRUE(st.ok()) << name;
            ASSERT_TRUE(rig.readyAfterLook(step.ready, events)) << name;
            EXPECT_EQ(events.all()[0],
                      (PreviewEvents::Event{"ready", "/hls/preview-" + std::to_string(step.ready) +
                                                         "/playlist.m3u8"}))
                << name;
        }
        // Refused starts made no folder: the numbers ran on without them.
        EXPECT_FALSE(fs::exists(rig.folder(5))) << limit.name;
        EXPECT_TRUE(fs::exists(rig.folder(2))) << limit.name;
        EXPECT_TRUE(fs::exists(rig.folder(4))) << limit.name;
    }
}

// Web page previews beyond the machine's places are refused without taking a place of all
// previews, and previews of files and streams take no page place: with places for one page and
// for three previews, a page and two files run beside a page that was refused.
TEST(PreviewLimit, WebPagePlacesCountOnlyWebPages) {
    auto timers = std::make_shared<ManualTimers>();
    Options o = manualOptions(timers);
    o.maxRunning = 3;
    o.maxPages = 1;
    Rig rig(o);
    PreviewEvents page, refused, file, again, second;
    ASSERT_TRUE(rig.start("c1", "HTTP://ready", page).ok());
    ASSERT_TRUE(rig.readyAfterLook(1, page));
    ASSERT_FALSE(rig.start("c2", "https://ready", refused).ok());
    ASSERT_FALSE(rig.start("c3", "http://ready", again).ok());
    ASSERT_TRUE(rig.start("c4", "fake://ready", file).ok());
    ASSERT_TRUE(rig.readyAfterLook(2, file));
    ASSERT_TRUE(rig.start("c5", "fake://ready", second).ok());
    ASSERT_TRUE(rig.readyAfterLook(3, second));
}

// The news of the child's end comes after everything it wrote, also when a process it started
// keeps the error pipe open, and only once.
TEST(PreviewChildProcess, TheEndIsToldAfterAllThatTheChildWrote) {
    struct Case {
        std::string name;
        std::string script;
        std::size_t bytes;
    };
    const Case cases[] = {
        {"much written right before the end", "head -c 300000 /dev/zero | tr '\\0' x >&2; exit 3",
         300000},
        {"a helper holds the pipe", "sleep 30 & printf abc >&2", 3},
    };
    for (const auto& c : cases) {
        std::mutex mu;
        std::condition_variable cv;
        std::size_t written = 0;
        std::vector<std::size_t> toldAt;
        std::string error;
        auto child = platform::process::Child::start("/bin/sh", {"-c", c.script},
                                                     [&](std::string_view bytes) {
                                                         std::lock_guard lock(mu);
                                                         written += bytes.size();
                                                     },
                                                     error, {.onExit = [&] {
                                                         std::lock_guard lock(mu);
                                                         toldAt.push_back(written);
                                                         cv.notify_all();
                                                     }});
        ASSERT_TRUE(child) << error;
        {
            std::unique_lock lock(mu);
            ASSERT_TRUE(cv.wait_for(lock, 10s, [&] { return !toldAt.empty(); })) << c.name;
        }
        child->collect();
        std::lock_guard lock(mu);
        EXPECT_EQ(toldAt, std::vector<std::size_t>{c.bytes}) << c.name;
    }
}

// A process that left the group (a session of its own) may keep the error pipe open for ever:
// collecting the child must not wait for it, yet keep what was written before.
TEST(PreviewChildProcess, CollectingNeverWaitsForAPipeHeldOutsideTheGroup) {
    TempDir dir;
    std::mutex mu;
    std::string err;
    std::string error;
    auto child = platform::process::Child::start(
        "/bin/sh",
        {"-c",
         "setsid sleep 30 & echo $! > " + dir.file("escaped.pid") + "; echo started >&2; sleep 30"},
        [&](std::string_view bytes) {
            std::lock_guard lock(mu);
            err.append(bytes);
        },
        error);
    ASSERT_TRUE(child) << error;
    pid_t escaped = 0;
    ASSERT_TRUE(pollUntil(
        [&] {
            std::lock_guard lock(mu);
            if (err.find("started") != std::string::npos) {
                std::ifstream(dir / "escaped.pid") >> escaped;
            }
            return escaped > 0;
        },
        kPollLimit, "the escaped helper's number"));
    EXPECT_FALSE(child->waitExit(50ms));
    const auto started = std::chrono::steady_clock::now();
    child->collect();
    EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
    {
        std::lock_guard lock(mu);
        EXPECT_EQ(err, "started\n");
    }
    EXPECT_FALSE(child->signalGroup(SIGTERM, error));  // its number may be another's by now
    EXPECT_EQ(error, "process already collected");
    ::kill(escaped, SIGKILL);

    auto missing = platform::process::Child::start("/nonexistent/parvolet", {}, {}, error);
    EXPECT_FALSE(missing);
    EXPECT_EQ(error, "exec /nonexistent/parvolet: no such file or directory");
}

// The launch settings that the page previews rely on: the environment given reaches the child,
// descriptors are placed where asked, and a parent-death signal ends the child once the thread
// that started it ends, though the process goes on.
TEST(PreviewChildProcess, ChildrenGetTheirEnvironmentDescriptorsAndEndWithTheirStarter) {
    TempDir dir;
    const auto marked = dir.file("marked");
    const int fd = ::open(marked.c_str(), O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0);
    std::mutex mu;
    std::string err;
    std::unique_ptr<platform::process::Child> child;
    std::string error;
    std::thread starter([&] {
        child = platform::process::Child::start(
            "/bin/sh", {"-c", "echo \"$PREVIEW_TEST_MARK\" >&3; echo started >&2; exec sleep 60"},
            [&](std::string_view bytes) {
                std::lock_guard lock(mu);
                err.append(bytes);
            },
            error,
            {.descriptors = {fd},
             .environment = {"PREVIEW_TEST_MARK=from the caller"},
             .parentDeathSignal = SIGKILL});
        // The thread ends once the child has done its part.
        if (child) {
            pollUntil(
                [&] {
                    std::lock_guard lock(mu);
                    return !err.empty();
                },
                kPollLimit, "the child's start");
        }
    });
    starter.join();
    ::close(fd);
    ASSERT_TRUE(child) << error;
    EXPECT_TRUE(child->waitExit(kPollLimit)) << "the child outlived the thread that started it";
    child->collect();
    EXPECT_EQ(err, "started\n");
    EXPECT_EQ(readFile(marked), "from the caller\n");
}

// A stop that comes while the child is being started must still end that child: the preview's
// thread finds it stopped and stops its own child.
TEST(PreviewRaces, AStopDuringTheStartLosesNoChild) {
    Rig rig;
    for (int i = 0; i < 30; ++i) {
        PreviewEvents events;
        ASSERT_TRUE(rig.start("c1", "fake://ready", events).ok());
        if (i % 3) std::this_thread::sleep_for(std::chrono::microseconds(200 * i));
        ASSERT_TRUE(rig.manager->StopPreview("c1").ok());
        events.freeze();  // anything delivered after the stop returned is a fault
    }
    ASSERT_TRUE(rig.manager->Shutdown().ok());
    EXPECT_EQ(childrenOf(::getpid()), std::vector<pid_t>{});
    EXPECT_EQ(PreviewEvents::lateDeliveries(), 0);
}

// A stopped preview stays silent: neither its readiness, nor its time-out, nor its automatic stop
// reaches the connection's newer preview, and the old timer never stops the new preview. On a time
// that only the test moves: once the old preview is gone, the time is moved past every moment its
// waits would have ended, up to 1 ms before the new preview's own automatic stop, which then comes
// exactly 30 s after the new preview became ready.
TEST(PreviewRaces, AStoppedPreviewSendsNothingAndItsTimerSparesTheNextPreview) {
    enum class StopWhen { SegmentWritten, Polling, AutoStopAnnounced };
    struct Case {
        std::string name;
        std::string firstURI;
        StopWhen when;
    };
    const Case cases[] = {
        {"stopped when its next look would find it ready", "fake://ready",
         StopWhen::SegmentWritten},
        {"stopped before its time-out", "fake://never", StopWhen::Polling},
        {"stopped between its automatic-stop message and the stop", "fake://ready",
         StopWhen::AutoStopAnnounced},
    };
    const PreviewEvents::Event autoStopped{"stopped",
                                           "Preview automatically stopped after 30 seconds"};
    for (const auto& c : cases) {
        auto timers = std::make_shared<ManualTimers>();
        Rig rig(manualOptions(timers));
        PreviewEvents first, second;
        ASSERT_TRUE(rig.start("c1", c.firstURI, first).ok());
        switch (c.when) {
            case StopWhen::SegmentWritten: ASSERT_TRUE(segmentWritten(rig.folder(1))); break;
            case StopWhen::Polling: ASSERT_TRUE(timers->fireNext()) << c.name; break;
            case StopWhen::AutoStopAnnounced:
                ASSERT_TRUE(rig.readyAfterLook(1, first)) << c.name;
                ASSERT_TRUE(timers->fireNext()) << c.name;
                ASSERT_TRUE(first.waitCount(2)) << c.name;
                break;
        }
        const std::size_t firstSaid = first.all().size();
        ASSERT_TRUE(rig.manager->StopPreview("c1").ok());
        first.freeze();
        ASSERT_TRUE(pollUntil([&] { return !fs::exists(rig.folder(1)); }, kChildEnds)) << c.name;

        ASSERT_TRUE(rig.start("c1", "fake://ready", second).ok());
        ASSERT_TRUE(rig.readyAfterLook(2, second)) << c.name;
        const auto readyAt = timers->elapsed();
        ASSERT_TRUE(timers->waitForWaiters(1, 30s)) << c.name;
        timers->advance(30s - 1ms);
        EXPECT_TRUE(fs::exists(rig.folder(2))) << c.name;
        EXPECT_EQ(second.all(), (PreviewEvents::List{{"ready", "/hls/preview-2/playlist.m3u8"}}))
            << c.name;
        EXPECT_EQ(timers->fireNext(), 1ms) << c.name;
        ASSERT_TRUE(second.waitCount(2)) << c.name;
        EXPECT_EQ(second.all()[1], autoStopped) << c.name;
        EXPECT_EQ(timers->elapsed() - readyAt, 30s) << c.name;
        EXPECT_EQ(first.all().size(), firstSaid) << c.name;
        EXPECT_EQ(PreviewEvents::lateDeliveries(), 0) << c.name;
    }
}

// Many connections starting, replacing and stopping previews at once, with time-outs and
// automatic stops running out meanwhile; afterwards nothing is left over. Run under
// ThreadSanitizer too.
TEST(PreviewRaces, ConcurrentStartsStopsAndTimersLeaveNothingBehind) {
    Options o = fastOptions();
    o.readyTimeout = 60ms;
    o.maxRuntime = 40ms;
    o.stopDelay = 5ms;
    o.killGrace = 100ms;
    Rig rig(o);
    const char* uris[] = {"fake://ready", "fake://never", "fake://stubborn", "fake://crash",
                          "fake://late/30"};
    // One connection's requests come one after another, as from its read loop; the connections
    // race each other. A stop from a neighbour takes the connection's turn too: without it, the
    // owner's own stop could find nothing and return while the neighbour's was still under way,
    // and the preview could still speak after the owner took it for silent.
    std::mutex turns[4];
    std::vector<std::thread> threads;
    for (int t = 0; t < 4; ++t) {
        threads.emplace_back([&, t] {
            const std::string conn = "c" + std::to_string(t);
            const int next = (t + 1) % 4;
            std::optional<PreviewEvents> previous;
            for (int i = 0; i < 8; ++i) {
                PreviewEvents events;
                {
                    std::lock_guard turn(turns[t]);
                    (void)rig.start(conn, uris[(t + i) % 5], events);
                    // The start replaced the last one, or found it stopped already.
                    if (previous) previous->freeze();
                }
                previous = events;
                std::this_thread::sleep_for(std::chrono::milliseconds(10 * ((t * 7 + i) % 9)));
                if (i % 2) {
                    std::lock_guard turn(turns[t]);
                    (void)rig.manager->StopPreview(conn);
                    events.freeze();
                }
                if (i % 3 == 0) {
                    std::lock_guard turn(turns[next]);
                    (void)rig.manager->StopPreview("c" + std::to_string(next));
                }
            }
        });
    }
    for (auto& th : threads) th.join();
    ASSERT_TRUE(rig.manager->Shutdown().ok());
    EXPECT_EQ(childrenOf(::getpid()), std::vector<pid_t>{});
    EXPECT_FALSE(fs::exists(rig.hls));
    EXPECT_EQ(rig.logs.count("Failed to send SIGTERM"), 0u);
    EXPECT_EQ(PreviewEvents::lateDeliveries(), 0);
}

}  // namespace
}  // namespace trevanik::webserver::sourcepreview
