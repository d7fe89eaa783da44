#include "backend/scheduler/scheduler.h"

#include <poll.h>
#include <pthread.h>
#include <stdio.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <ctime>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <mutex>
#include <ostream>
#include <thread>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

#include "base/go_json.h"
#include "base/json_depth.h"
#include "tests/scheduler/path_changes.h"
#include "tests/support/log_capture/log_capture.h"
#include "tests/support/peer_key/peer_key.h"
#include "tests/support/temp_dir/temp_dir.h"
#include "tests/support/wait/poll_until.h"

namespace trevanik::scheduler {
namespace {

using namespace std::chrono_literals;
using eventbus::TargetProgramState;
using trevanik::testing::moveName;
using trevanik::testing::pointLink;
using trevanik::testing::TempDir;
using trevanik::testing::writeText;

constexpr auto kTimeout = 10s;

// A one-off program that is on air now, or a whole document of such programs.
OrderedJson liveProgram(const std::string& id, const std::string& title = "title") {
    const GoTime now = GoTime::now();
    return {
        {"id", id},
        {"title", title},
        {"enabled", true},
        {"timing",
         {{"start", formatRFC3339Nano(now.add(-1h))}, {"end", formatRFC3339Nano(now.add(1h))}}}};
}
std::string documentWith(const OrderedJson& program) {
    return OrderedJson{{"version", "1.0"}, {"schedule", OrderedJson::array({program})}}.dump();
}

// A reply as the browser reads it, with the bytes it was sent as.
struct Reply {
    std::string ClientID;
    std::string MessageType;
    OrderedJson Payload;
    eventbus::SharedJson text;
};

struct StateSeen {
    std::string target;  // "" when none
    std::thread::id thread;
    eventbus::ProgramPtr program;  // the target's
    bool byCommit = false;
};

// Everything the scheduler publishes, with waits for what a test expects.
class Recorder {
  public:
    explicit Recorder(eventbus::EventBus& bus) {
        (void)eventbus::Subscribe<TargetProgramState>(
            bus, "test", [this](const TargetProgramState& s) {
                std::lock_guard lock(mu_);
                states_.push_back({s.TargetProgram ? s.TargetProgram->ID : "",
                                   std::this_thread::get_id(), s.TargetProgram, s.ByCommit});
                cv_.notify_all();
            });
        (void)eventbus::Subscribe<eventbus::WebSocketSendMessageToClient>(
            bus, "test", [this](const eventbus::WebSocketSendMessageToClient& m) {
                std::lock_guard lock(mu_);
                replies_.push_back({m.ClientID, m.MessageType,
                                    m.Payload ? OrderedJson::parse(*m.Payload) : OrderedJson(),
                                    m.Payload});
                cv_.notify_all();
            });
    }

    // Waits until the states seen so far satisfy `done`.
    bool waitStates(const std::function<bool(const std::vector<StateSeen>&)>& done) {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, kTimeout, [&] { return done(states_); });
    }
    bool waitTarget(const std::string& id) {
        return waitStates(
            [&](const auto& states) { return !states.empty() && states.back().target == id; });
    }
    std::vector<StateSeen> states() {
        std::lock_guard lock(mu_);
        return states_;
    }
    std::vector<Reply> takeReplies() {
        std::lock_guard lock(mu_);
        return std::exchange(replies_, {});
    }

  private:
    std::mutex mu_;
    std::condition_variable cv_;
    std::vector<StateSeen> states_;
    std::vector<Reply> replies_;
};

class SchedulerService : public ::testing::Test {
  protected:
    void TearDown() override {
        if (scheduler) scheduler->Stop();
        if (runner.joinable()) runner.join();
    }

    void create(Duration tick = 1h, config::SchedulerConfig config = {}) {
        config::PathsConfig paths;
        paths.Schedule = schedulePath;
        scheduler = Scheduler::New(root, log, paths, config, *bus, Options{tick});
    }
    void start(Duration tick = 1h, config::SchedulerConfig config = {}) {
        create(tick, config);
        runner = std::thread([s = scheduler] { s->Run(); });
    }
    void startWatching(Duration tick = 1h, config::SchedulerConfig config = {}) {
        start(tick, config);
        ASSERT_TRUE(waitForLog("Watching schedule file for changes"));
    }

    // The log is the only place some outcomes show.
    std::size_t logCount(const std::string& text) const { return logs.count(text); }
    bool waitForLog(const std::string& text) const { return logs.waitFor(text, 1, kTimeout); }

    Reply commit(const std::string& payload) {
        eventbus::Publish(*bus, eventbus::CommitScheduleRequested{"client-1", payload});
        auto replies = recorder.takeReplies();
        EXPECT_EQ(replies.size(), 1u);
        return replies.empty() ? Reply{} : replies.front();
    }
    std::vector<Reply> getSchedule() {
        eventbus::Publish(*bus, eventbus::GetScheduleRequested{"client-2"});
        return recorder.takeReplies();
    }
    std::string currentTitle() {
        auto replies = getSchedule();
        if (replies.size() != 1 || replies[0].MessageType != "currentSchedule") return "<no reply>";
        return replies[0].Payload["schedule"][0]["title"].get<std::string>();
    }

    TempDir dir;
    std::string schedulePath = dir.file("schedule.json");
    std::shared_ptr<eventbus::EventBus> bus =
        eventbus::EventBus::New([](Stream, std::string_view) {});
    trevanik::testing::LogCapture logs;
    logger::LoggerPtr log = logs.log;
    Recorder recorder{*bus};
    ContextPtr root = Context::background();
    std::shared_ptr<Scheduler> scheduler;
    std::thread runner;
};

TEST_F(SchedulerService, StartLoadsEvaluatesAtOnceAndThenTicks) {
    writeText(schedulePath, documentWith(liveProgram("a")));
    start(20ms);
    ASSERT_TRUE(recorder.waitTarget("a"));
    EXPECT_EQ(logCount("Successfully reloaded schedule into memory"), 1u);
    EXPECT_EQ(logCount("program_count=1"), 1u);
    EXPECT_TRUE(recorder.waitStates([](const auto& s) { return s.size() >= 4; }));
    EXPECT_EQ(recorder.states().front().thread, runner.get_id());
}

// The switch to what a commit put on air is the commit's; those that the schedule makes (the
// start's, the ticks', a hand edit's) are not, though ticks race the commits' reloads.
TEST_F(SchedulerService, OnlyTheEvaluationThatACommitSetsOffIsTheCommits) {
    writeText(schedulePath, documentWith(liveProgram("start")));
    startWatching(5ms);
    ASSERT_TRUE(recorder.waitTarget("start"));
    std::vector<std::string> committed;
    for (int i = 0; i < 5; ++i) {
        committed.push_back("commit-" + std::to_string(i));
        EXPECT_EQ(commit(documentWith(liveProgram(committed.back()))).MessageType, "commitSuccess");
        ASSERT_TRUE(recorder.waitTarget(committed.back()));
    }
    // Then the ticks evaluate the committed schedule on their own.
    ASSERT_TRUE(recorder.waitStates([&](const std::vector<StateSeen>& s) {
        return s.size() >= 3 && std::all_of(s.end() - 3, s.end(), [&](const StateSeen& state) {
                   return state.target == committed.back() && !state.byCommit;
               });
    }));
    writeText(schedulePath, documentWith(liveProgram("by-hand")));
    ASSERT_TRUE(recorder.waitTarget("by-hand"));
    const std::size_t seen = recorder.states().size();
    ASSERT_TRUE(recorder.waitStates([&](const auto& s) { return s.size() >= seen + 3; }));

    const std::vector<StateSeen> states = recorder.states();
    std::map<std::string, std::vector<bool>> byTarget;  // each target's states in order
    for (const auto& s : states) byTarget[s.target].push_back(s.byCommit);
    for (const auto& id : committed) {
        ASSERT_FALSE(byTarget[id].empty()) << id;
        EXPECT_TRUE(byTarget[id].front()) << id;
    }
    for (const std::string id : {"start", "by-hand"}) {
        EXPECT_EQ(std::count(byTarget[id].begin(), byTarget[id].end(), true), 0) << id;
    }
}

// CPU time of a thread of this process, so far.
Duration cpuTimeOf(std::thread& thread) {
    clockid_t clock{};
    timespec t{};
    if (pthread_getcpuclockid(thread.native_handle(), &clock) != 0 || clock_gettime(clock, &t) != 0)
        return Duration::max();
    return std::chrono::seconds(t.tv_sec) + std::chrono::nanoseconds(t.tv_nsec);
}

// What is evaluated each second costs what the schedule's programs cost: a day list is a set of
// weekdays once loaded, and each program's bus form, settings and all, is made once for the
// version loaded and shared by every evaluation.
TEST_F(SchedulerService, EvaluationsCostWhatTheProgramsCostHoweverLongTheirListsAndSettings) {
    OrderedJson weekly = liveProgram("weekly");
    weekly["timing"]["isRecurring"] = true;
    // Names that are no day are read to the end each time a list is read.
    OrderedJson days(OrderedJson::value_t::array);
    for (int i = 0; i < 20000; ++i) days.push_back("Funday");
    days.push_back("MON");
    weekly["timing"]["recurrence"] = {{"daysOfWeek", std::move(days)}};
    OrderedJson onAir = liveProgram("on-air");
    std::string settings = "{";
    for (int i = 0; i < 20000; ++i) settings += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":1";
    onAir["source"] = {{"inputSettings", "SETTINGS"}};
    std::string document = OrderedJson{{"schedule", OrderedJson::array({weekly, onAir})}}.dump();
    document.replace(document.find("\"SETTINGS\""), 10, settings + "}");
    writeText(schedulePath, document);
    start(1ms);
    ASSERT_TRUE(recorder.waitTarget("on-air"));
    const std::size_t first = recorder.states().size();
    const Duration before = cpuTimeOf(runner);
    ASSERT_TRUE(recorder.waitStates([&](const auto& s) { return s.size() >= first + 200; }));
    const Duration spent = cpuTimeOf(runner) - before;
    std::cout << "200 evaluations took " << spent.count() / 1000 << " us of CPU\n";
    // Each evaluation reading them cost about 10 ms here; without, some 50 us, 200 us under
    // ThreadSanitizer.
    EXPECT_LT(spent, 250ms);
    // One bus form of the program for all of them.
    const auto states = recorder.states();
    std::size_t others = 0;
    for (std::size_t i = first; i < states.size(); ++i)
        others += states[i].program != states.back().program;
    EXPECT_EQ(others, 0u);
}

TEST_F(SchedulerService, ACommitIsWrittenSortedAndTheWatcherReloadsIt) {
    writeText(schedulePath, documentWith(liveProgram("a")));
    startWatching();
    ASSERT_TRUE(recorder.waitTarget("a"));

    Reply reply = commit(R"({"b":1,"schedule":[],"a":{"d":2,"c":3}})");
    EXPECT_EQ(reply.ClientID, "client-1");
    EXPECT_EQ(reply.MessageType, "commitSuccess");
    EXPECT_EQ(encodeJson(reply.Payload), "{}");
    EXPECT_EQ(
        trevanik::testing::readFile(schedulePath),
        "{\n  \"a\": {\n    \"c\": 3,\n    \"d\": 2\n  },\n  \"b\": 1,\n  \"schedule\": []\n}");
    struct stat info {};
    ASSERT_EQ(stat(schedulePath.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0644u);
    // An empty list of programs: nothing is on air. The tick is an hour away, so
    // this evaluation comes from the watcher's thread.
    ASSERT_TRUE(recorder.waitTarget(""));
    EXPECT_NE(recorder.states().back().thread, runner.get_id());

    OrderedJson program = liveProgram("b", "News & Weather");
    program["notes"] = "kept in the file";
    EXPECT_EQ(commit(documentWith(program)).MessageType, "commitSuccess");
    EXPECT_NE(trevanik::testing::readFile(schedulePath).find(R"("title": "News \u0026 Weather")"),
              std::string::npos);
    ASSERT_TRUE(recorder.waitTarget("b"));
    auto replies = getSchedule();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].ClientID, "client-2");
    EXPECT_EQ(replies[0].MessageType, "currentSchedule");
    EXPECT_EQ(replies[0].Payload["schedule"][0]["title"], "News & Weather");
    EXPECT_FALSE(replies[0].Payload["schedule"][0].contains("notes"));
    EXPECT_NE(trevanik::testing::readFile(schedulePath).find("kept in the file"),
              std::string::npos);
}

// Members whose keys differ only in case apply in the order the file is read, capitals first: the
// schedule that runs once the commit is answered is the one the written file gives, now and at
// the next start.
TEST_F(SchedulerService, KeysDifferingOnlyInCaseRunAsTheWrittenFileGivesThemNowAndAfterARestart) {
    writeText(schedulePath, documentWith(liveProgram("a")));
    startWatching();
    ASSERT_TRUE(recorder.waitTarget("a"));
    const OrderedJson timing = liveProgram("b")["timing"];
    const std::string payload =
        R"({"version":"1.0","schedule":[{"id":"b","title":"lower","Title":"upper",)"
        R"("enabled":true,"Enabled":false,"source":{"inputKind":"ffmpeg_source",)"
        R"("InputKind":"browser_source","inputSettings":{"a":1},"InputSettings":{"a":2,"b":3}},)"
        R"("timing":)" +
        timing.dump() + "}]}";
    ASSERT_EQ(commit(payload).MessageType, "commitSuccess");
    auto replies = getSchedule();
    ASSERT_EQ(replies.size(), 1u);
    const OrderedJson now = replies[0].Payload;
    ASSERT_TRUE(recorder.waitTarget("b"));

    scheduler->Stop();
    runner.join();
    scheduler.reset();
    const std::size_t loads = logCount("Successfully reloaded schedule into memory");
    startWatching();
    ASSERT_TRUE(logs.waitFor("Successfully reloaded schedule into memory", loads + 1, kTimeout));
    ASSERT_TRUE(recorder.waitTarget("b"));
    replies = getSchedule();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(replies[0].Payload, now);
    const OrderedJson& program = now["schedule"][0];
    EXPECT_EQ(program["title"], "lower");
    EXPECT_EQ(program["enabled"], true);
    EXPECT_EQ(program["source"]["inputKind"], "ffmpeg_source");
    EXPECT_EQ(program["source"]["inputSettings"], OrderedJson::parse(R"({"a":1,"b":3})"));
}

// A browser's commits spend its own share of the log, the reloads they bring included; an edit of
// the file by hand is the operator's and always told, in the status window too.
TEST_F(SchedulerService, ReloadsOfCommitsAreTheCommittersToBoundAndAHandEditIsAlwaysTold) {
    std::mutex guiMu;
    std::vector<std::string> gui;
    logger::LoggerOptions options;
    options.clientLines = {1000, 1'000'000, 8, 1'000'000, 64};
    const std::string logFile = dir.file("trevanik.log");
    log = logger::Logger::NewLogger(
        [&](std::string line) {
            std::lock_guard lock(guiMu);
            gui.push_back(std::move(line));
        },
        logger::Level::Error, logger::Level::Debug, logger::Level::Debug, logFile, options);
    auto count = [&](const std::string& text) {
        std::size_t n = 0;
        for (const auto& l : trevanik::testing::readLines(logFile)) {
            n += l.find(text) != std::string::npos;
        }
        return n;
    };
    writeText(schedulePath, documentWith(liveProgram("a")));
    start();
    ASSERT_TRUE(trevanik::testing::pollUntil(
        [&] { return count("Watching schedule file for changes") == 1; }));
    ASSERT_TRUE(recorder.waitTarget("a"));

    // A commit sets off six lines, its reload included: the share of eight holds at most two
    // reloads of the four commits.
    const std::string reloaded = "Successfully reloaded schedule into memory";
    for (int i = 0; i < 4; ++i) {
        const std::string id = "commit-" + std::to_string(i);
        eventbus::Publish(*bus,
                          eventbus::CommitScheduleRequested{"c", documentWith(liveProgram(id)),
                                                            testing::peerKey("10.0.0.1")});
        ASSERT_TRUE(recorder.waitTarget(id));
    }
    const std::size_t loads = count(reloaded);
    EXPECT_LE(loads, 3u);  // the start's and two

    const std::string line = "Schedule file changed, triggering reload";
    writeText(schedulePath, documentWith(liveProgram("by-hand")));
    ASSERT_TRUE(recorder.waitTarget("by-hand"));
    EXPECT_GT(count(reloaded), loads);
    {
        std::lock_guard lock(guiMu);
        ASSERT_GE(gui.size(), 3u);
        const std::vector<std::string> last(gui.end() - 3, gui.end());
        EXPECT_NE(last[0].find(line), std::string::npos) << last[0];
        EXPECT_NE(last[1].find("Reloading schedule from file"), std::string::npos) << last[1];
        EXPECT_NE(last[2].find("Successfully reloaded schedule into memory program_count=1"),
                  std::string::npos)
            << last[2];
    }
    scheduler->Stop();
    runner.join();
    ASSERT_TRUE(log->Close().ok());
    EXPECT_EQ(count("heldBack=10.0.0.1: "), 1u);
    EXPECT_EQ(count(" commits, "), 1u);
}

// The configured schedule.json is a link: commits go to its target, which keeps its mode, and
// the operator's edits of the target load as edits of schedule.json do.
TEST_F(SchedulerService, ALinkedScheduleFileIsWrittenAndWatchedWhereItReallyIs) {
    std::filesystem::create_directory(dir / "conf");
    std::filesystem::create_directory(dir / "data");
    std::filesystem::create_directory(dir / "other");
    const std::string target = dir.file("data/main.json");
    writeText(target, documentWith(liveProgram("a")));
    ASSERT_EQ(chmod(target.c_str(), 0600), 0);
    schedulePath = dir.file("conf/schedule.json");
    ASSERT_EQ(symlink("../data/main.json", schedulePath.c_str()), 0);
    startWatching();
    ASSERT_TRUE(recorder.waitTarget("a"));

    EXPECT_EQ(commit(documentWith(liveProgram("b"))).MessageType, "commitSuccess");
    EXPECT_EQ(std::filesystem::read_symlink(schedulePath), "../data/main.json");
    EXPECT_NE(trevanik::testing::readFile(target).find(R"("id": "b")"), std::string::npos);
    struct stat info {};
    ASSERT_EQ(stat(target.c_str(), &info), 0);
    EXPECT_EQ(info.st_mode & 07777, 0600u);
    ASSERT_TRUE(recorder.waitTarget("b"));

    writeText(target, documentWith(liveProgram("c")));
    ASSERT_TRUE(recorder.waitTarget("c"));

    // Pointed elsewhere, as `ln -sfn` does it: the new target loads, and the next commit and edit
    // go there.
    const std::string other = dir.file("other/main.json");
    writeText(other, documentWith(liveProgram("d")));
    const std::string fresh = dir.file("conf/.schedule.json.new");
    ASSERT_EQ(symlink("../other/main.json", fresh.c_str()), 0);
    ASSERT_EQ(rename(fresh.c_str(), schedulePath.c_str()), 0);
    ASSERT_TRUE(recorder.waitTarget("d"));
    EXPECT_EQ(commit(documentWith(liveProgram("e"))).MessageType, "commitSuccess");
    EXPECT_NE(trevanik::testing::readFile(other).find(R"("id": "e")"), std::string::npos);
    ASSERT_TRUE(recorder.waitTarget("e"));
    // The old target is no longer the schedule: had its edit been taken, it would come first.
    writeText(target, documentWith(liveProgram("x")));
    writeText(other, documentWith(liveProgram("f")));
    ASSERT_TRUE(recorder.waitTarget("f"));
    for (const auto& state : recorder.states()) EXPECT_NE(state.target, "x");
    for (const char* folder : {"conf", "data", "other"}) {
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir / folder), {}), 1)
            << folder;
    }
}

// A link further on the way than schedule.json's own name, pointed elsewhere as `ln -sfn` does it.
struct LinkOnTheWay {
    const char* name;
    const char* path;  // paths.schedule, inside the test's folder
    std::vector<std::pair<const char*, const char*>> links;  // where, and the text
    const char* oldTarget;
    const char* moved;  // the link pointed elsewhere, and its new text
    const char* text;
    const char* newTarget;
};

void PrintTo(const LinkOnTheWay& c, std::ostream* os) {
    *os << c.name;
}

class MovedLink : public SchedulerService, public ::testing::WithParamInterface<LinkOnTheWay> {};

// The new target loads, its edits load and the old one's do not, and a commit goes there and is
// the schedule running when it is answered.
TEST_P(MovedLink, TheNewTargetIsTheScheduleForEditsAndCommits) {
    const LinkOnTheWay& c = GetParam();
    for (const char* folder : {"c", "d1", "d2"}) std::filesystem::create_directory(dir / folder);
    for (const auto& [where, text] : c.links) {
        ASSERT_EQ(symlink(text, dir.file(where).c_str()), 0);
    }
    const std::string oldTarget = dir.file(c.oldTarget);
    const std::string newTarget = dir.file(c.newTarget);
    writeText(oldTarget, documentWith(liveProgram("a")));
    writeText(newTarget, documentWith(liveProgram("b")));
    schedulePath = dir.file(c.path);
    startWatching();
    ASSERT_TRUE(recorder.waitTarget("a"));

    const std::string fresh = dir.file(std::string(c.moved) + ".new");
    ASSERT_EQ(symlink(c.text, fresh.c_str()), 0);
    ASSERT_EQ(rename(fresh.c_str(), dir.file(c.moved).c_str()), 0);
    ASSERT_TRUE(recorder.waitTarget("b"));
    writeText(newTarget, documentWith(liveProgram("c")));
    ASSERT_TRUE(recorder.waitTarget("c"));
    // Had the old target's edit been taken, it would come first.
    writeText(oldTarget, documentWith(liveProgram("x")));
    writeText(newTarget, documentWith(liveProgram("d")));
    ASSERT_TRUE(recorder.waitTarget("d"));
    for (const auto& state : recorder.states()) EXPECT_NE(state.target, "x");

    EXPECT_EQ(commit(documentWith(liveProgram("e", "committed"))).MessageType, "commitSuccess");
    EXPECT_EQ(currentTitle(), "committed");
    EXPECT_NE(trevanik::testing::readFile(newTarget).find(R"("id": "e")"), std::string::npos);
    EXPECT_NE(trevanik::testing::readFile(oldTarget).find(R"("id":"x")"), std::string::npos);
    ASSERT_TRUE(recorder.waitTarget("e"));
}

INSTANTIATE_TEST_SUITE_P(Links, MovedLink,
                         ::testing::Values(LinkOnTheWay{"ChainRepointedInTheMiddle",
                                                        "schedule.json",
                                                        {{"schedule.json", "c/mid.json"},
                                                         {"c/mid.json", "real.json"}},
                                                        "c/real.json",
                                                        "c/mid.json",
                                                        "../d2/other.json",
                                                        "d2/other.json"},
                                           LinkOnTheWay{"LinkedFolderRepointed",
                                                        "data/schedule.json",
                                                        {{"data", "d1"}},
                                                        "d1/schedule.json",
                                                        "data",
                                                        "d2",
                                                        "d2/schedule.json"}),
                         [](const auto& info) { return std::string(info.param.name); });

// A commit is answered "commitSuccess" only with its schedule running, also into a folder that
// was removed and made anew, which the watch follows: the file's later edits load.
TEST_F(SchedulerService, ACommitIntoAFolderMadeAnewIsTheScheduleRunningAndEditsFollow) {
    std::filesystem::create_directory(dir / "conf");
    schedulePath = dir.file("conf/schedule.json");
    writeText(schedulePath, documentWith(liveProgram("a", "first")));
    startWatching();
    ASSERT_TRUE(recorder.waitTarget("a"));
    std::filesystem::remove_all(dir / "conf");
    ASSERT_TRUE(waitForLog("Schedule file's folder is not there, watching for it"));
    std::filesystem::create_directory(dir / "conf");

    EXPECT_EQ(commit(documentWith(liveProgram("b", "second"))).MessageType, "commitSuccess");
    EXPECT_EQ(currentTitle(), "second");
    writeText(schedulePath, documentWith(liveProgram("c", "edited")));
    ASSERT_TRUE(recorder.waitTarget("c"));
    EXPECT_EQ(logCount("File watcher events channel closed"), 0u);
    // The folder's absence was followed: no error.
    EXPECT_EQ(logCount("File watcher error"), 0u);
}

// Whatever happens to the path of the schedule, the file it names then is the schedule, and so
// are that file's later edits: folders swapped as deploy tools do it, a linked folder replaced by
// a real one in one quick step, circles of links made and broken, the folder removed and made
// again. The watch never ends.
struct PathChange {
    const char* name;
    const char* path;  // paths.schedule, inside the test's folder
    std::vector<std::pair<const char*, const char*>> links;  // where, and the text
    std::vector<std::pair<const char*, const char*>> files;  // where, and its one program's id
    // Makes the path name the file whose program is "b"; gets the test's folder and a wait for a
    // log line.
    std::function<void(const TempDir&, const std::function<bool(const std::string&)>&)> change;
};

void PrintTo(const PathChange& c, std::ostream* os) {
    *os << c.name;
}

class ChangedPath : public SchedulerService, public ::testing::WithParamInterface<PathChange> {};

TEST_P(ChangedPath, TheFileThePathNamesThenLoadsAndSoDoItsEdits) {
    const PathChange& c = GetParam();
    bool runsAtStart = false;
    for (const auto& [where, id] : c.files) {
        std::filesystem::create_directories((dir / where).parent_path());
        writeText(dir / where, documentWith(liveProgram(id)));
        runsAtStart = runsAtStart || std::string(id) == "a";
    }
    for (const auto& [where, text] : c.links) {
        ASSERT_EQ(symlink(text, dir.file(where).c_str()), 0);
    }
    schedulePath = dir.file(c.path);
    startWatching();
    if (runsAtStart) {
        ASSERT_TRUE(recorder.waitTarget("a"));
    }

    c.change(dir, [this](const std::string& text) { return waitForLog(text); });
    ASSERT_TRUE(recorder.waitTarget("b"));
    writeText(schedulePath, documentWith(liveProgram("c")));
    ASSERT_TRUE(recorder.waitTarget("c"));
    EXPECT_EQ(logCount("File watcher events channel closed"), 0u);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, ChangedPath,
    ::testing::Values(PathChange{"FoldersSwapped",
                                 "data/schedule.json",
                                 {},
                                 {{"data/schedule.json", "a"}, {"data.new/schedule.json", "b"}},
                                 [](const TempDir& d, const auto&) {
                                     moveName(d, "data", "data.old");
                                     moveName(d, "data.new", "data");
                                 }},
                      PathChange{"LinkedFolderReplacedByARealOne",
                                 "data/schedule.json",
                                 {{"data", "d1"}},
                                 {{"d1/schedule.json", "a"}, {"data.new/schedule.json", "b"}},
                                 [](const TempDir& d, const auto&) {
                                     ASSERT_EQ(unlink(d.file("data").c_str()), 0);
                                     moveName(d, "data.new", "data");
                                 }},
                      PathChange{
                          "CircleOfLinksAtTheStartBroken",
                          "schedule.json",
                          {{"schedule.json", "l1"}, {"l1", "l2"}, {"l2", "l1"}},
                          {{"real.json", "b"}},
                          [](const TempDir& d, const auto&) { pointLink(d, "l2", "real.json"); }},
                      PathChange{"CircleOfLinksMadeAndBroken",
                                 "schedule.json",
                                 {{"schedule.json", "l1"}, {"l1", "real.json"}, {"l2", "l1"}},
                                 {{"real.json", "a"}, {"other.json", "b"}},
                                 [](const TempDir& d, const auto& waitForLog) {
                                     pointLink(d, "l1", "l2");
                                     ASSERT_TRUE(waitForLog("too many links in a row"));
                                     pointLink(d, "l2", "other.json");
                                 }},
                      PathChange{"FolderRemovedAndMadeAgain",
                                 "data/schedule.json",
                                 {},
                                 {{"data/schedule.json", "a"}},
                                 [](const TempDir& d, const auto&) {
                                     std::filesystem::remove_all(d / "data");
                                     std::filesystem::create_directory(d / "data");
                                     writeText(d / "data/schedule.json",
                                               documentWith(liveProgram("b")));
                                 }}),
    [](const auto& info) { return std::string(info.param.name); });

// A commit killed halfway leaves its temporary file beside the schedule; the next start removes
// it, and nothing else.
TEST_F(SchedulerService, TheStartRemovesTemporaryFilesOfInterruptedCommits) {
    writeText(schedulePath, documentWith(liveProgram("a")));
    const std::string leftover = dir.file(".schedule.json.tmp-Xy3kQ9");
    writeText(leftover, R"({"schedule": [{"id": "half)");
    const std::string notOurs = dir.file(".schedule.json.tmp-notes");
    writeText(notOurs, "kept");
    startWatching();
    ASSERT_TRUE(recorder.waitTarget("a"));
    EXPECT_FALSE(std::filesystem::exists(leftover));
    EXPECT_EQ(trevanik::testing::readFile(notOurs), "kept");
    EXPECT_EQ(logCount("Removed temporary file of an interrupted commit"), 1u);
    EXPECT_EQ(logCount(".schedule.json.tmp-Xy3kQ9"), 1u);
}

// A browser that asks again and again costs no new copy of the schedule: each version is encoded
// once, and every reply shares its bytes.
TEST_F(SchedulerService, RepliesOfOneVersionShareItsBytesAndANewVersionHasItsOwn) {
    writeText(schedulePath, documentWith(liveProgram("a", "first")));
    startWatching();
    ASSERT_TRUE(recorder.waitTarget("a"));
    auto first = getSchedule();
    auto again = getSchedule();
    ASSERT_EQ(first.size(), 1u);
    ASSERT_EQ(again.size(), 1u);
    ASSERT_NE(first[0].text, nullptr);
    EXPECT_EQ(first[0].text, again[0].text);
    EXPECT_EQ(*first[0].text, encodeJson(first[0].Payload));

    EXPECT_EQ(commit(documentWith(liveProgram("b", "second"))).MessageType, "commitSuccess");
    ASSERT_TRUE(recorder.waitTarget("b"));
    auto reloaded = getSchedule();
    ASSERT_EQ(reloaded.size(), 1u);
    EXPECT_NE(reloaded[0].text, first[0].text);
    EXPECT_EQ(reloaded[0].Payload["schedule"][0]["title"], "second");
    // Bytes still held by a queue stay as they were sent.
    EXPECT_NE(first[0].text->find(R"("title":"first")"), std::string::npos);
}

struct RejectedCommit {
    const char* name;
    std::string payload;
    std::string messageStart;
};

// Test names instead of raw bytes in listings.
void PrintTo(const RejectedCommit& c, std::ostream* os) {
    *os << c.name;
}

class CommitRejection : public SchedulerService,
                        public ::testing::WithParamInterface<RejectedCommit> {};

TEST_P(CommitRejection, AnswersCommitErrorAndLeavesTheFileAlone) {
    const std::string original = documentWith(liveProgram("a"));
    writeText(schedulePath, original);
    create();
    Reply reply = commit(GetParam().payload);
    EXPECT_EQ(reply.MessageType, "commitError");
    const std::string message = reply.Payload.value("message", "");
    EXPECT_EQ(message.rfind(GetParam().messageStart, 0), 0u) << message;
    EXPECT_EQ(trevanik::testing::readFile(schedulePath), original);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

INSTANTIATE_TEST_SUITE_P(
    Commit, CommitRejection,
    ::testing::Values(
        RejectedCommit{"NotJson", "{\"schedule\": [", "Invalid JSON format"},
        RejectedCommit{"Empty", "", "Invalid JSON format"},
        // JSON, but with a number that no double holds: told where it is.
        RejectedCommit{"NumberBeyondADouble",
                       R"({"schedule":[{"source":{"inputSettings":{"n":1e400}}}]})",
                       "Invalid JSON format: parse error at line 1, column 46: number beyond the "
                       "range of a double"},
        RejectedCommit{"IntegerOf401Digits",
                       "{\"schedule\":[],\n\"n\": " + std::string(401, '9') + "}",
                       "Invalid JSON format: parse error at line 2, column 6: number beyond the "
                       "range of a double"},
        RejectedCommit{"ListDocument", "[]", "Invalid schedule: "},
        RejectedCommit{"Null", "null", "Invalid schedule: document: expected object, found null"},
        RejectedCommit{"Number", " 7 ", "Invalid schedule: document: expected object"},
        RejectedCommit{"Text", R"("a schedule")",
                       "Invalid schedule: document: expected object, found text"},
        // A document without programs would empty the schedule; "schedule": [] says so.
        RejectedCommit{"EmptyObject", "{}", "Invalid schedule: schedule: missing"},
        RejectedCommit{"OnlyOtherKeys", R"({"version":"1.0","scheduleName":"Schedule"})",
                       "Invalid schedule: schedule: missing"},
        RejectedCommit{"NullList", R"({"schedule": null})",
                       "Invalid schedule: schedule: expected list, found null"},
        // Last as the file is written and read: keys sorted, capitals first.
        RejectedCommit{"NullListLast", R"({"schedule": null, "Schedule": []})",
                       "Invalid schedule: schedule: expected list, found null"},
        // The one read first must be a list as well: a mismatch anywhere fails the load.
        RejectedCommit{"NumberUnderTheCapitalKey", R"({"schedule": [], "Schedule": 5})",
                       "Invalid schedule: Schedule: expected list, found number"},
        RejectedCommit{"BadTime", R"({"schedule":[{"timing":{"start":""}}]})",
                       "Invalid schedule: schedule[0].timing.start"},
        RejectedCommit{"BadPreload", R"({"schedule":[{"behavior":{"preloadSeconds":1.5}}]})",
                       "Invalid schedule: schedule[0].behavior.preloadSeconds"}),
    [](const auto& info) { return std::string(info.param.name); });

// Every "<" is written as six bytes: a commit of a sixth of the limit and more of them would make a
// file that no load reads.
TEST_F(SchedulerService, ACommitWhoseFileWouldBeTooLargeToLoadIsRefusedAndTheFileStays) {
    const std::string original = documentWith(liveProgram("a"));
    writeText(schedulePath, original);
    config::PathsConfig paths;
    paths.Schedule = schedulePath;
    Options options;
    options.maxFileBytes = 64 * 1024;
    scheduler = Scheduler::New(root, log, paths, {}, *bus, options);
    const std::string notes = R"({"schedule":[],"notes":")" + std::string(11 * 1024, '<');
    Reply reply = commit(notes + "\"}");
    EXPECT_EQ(reply.MessageType, "commitError");
    EXPECT_EQ(reply.Payload.value("message", ""),
              "Invalid schedule: too large: written out it would pass 65536 bytes, the most a "
              "schedule file holds");
    EXPECT_EQ(trevanik::testing::readFile(schedulePath), original);
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
    // What is just within the limit is written.
    EXPECT_EQ(
        commit(R"({"schedule":[],"notes":")" + std::string(10 * 1024, '<') + "\"}").MessageType,
        "commitSuccess");
}

// A browser can send rejected commits as fast as it likes: each is answered, the log tells of them
// once a minute with the count held back.
TEST_F(SchedulerService, RejectedCommitsAreAnsweredEachTimeAndLoggedOnceAMinute) {
    writeText(schedulePath, documentWith(liveProgram("a")));
    auto now = std::make_shared<RareWarning::Clock::time_point>();
    config::PathsConfig paths;
    paths.Schedule = schedulePath;
    Options options;
    options.warningClock = [now] { return *now; };
    scheduler = Scheduler::New(root, log, paths, {}, *bus, options);
    const struct {
        std::string payload;
        std::string line;
    } rejected[] = {{"{\"schedule\": [", "Failed to parse schedule payload"},
                    {"{}", "Rejected schedule that would not load"}};
    for (const auto& r : rejected) {
        for (int i = 0; i < 3; ++i) EXPECT_EQ(commit(r.payload).MessageType, "commitError");
        EXPECT_EQ(logCount(r.line), 1u) << r.line;
        *now += std::chrono::seconds(60);
        EXPECT_EQ(commit(r.payload).MessageType, "commitError");
        EXPECT_EQ(logCount(r.line), 2u) << r.line;
        EXPECT_EQ(logs.count({r.line, "repeatsHeldBack=2"}), 1u) << r.line;
    }
}

// A browser cannot commit null (see CommitRejection), but a hand-edited file may hold it.
TEST_F(SchedulerService, AFileHoldingNullLoadsAsAnEmptySchedule) {
    writeText(schedulePath, documentWith(liveProgram("a")));
    startWatching();
    ASSERT_TRUE(recorder.waitTarget("a"));
    writeText(schedulePath, "null");
    ASSERT_TRUE(recorder.waitTarget(""));
    auto replies = getSchedule();
    ASSERT_EQ(replies.size(), 1u);
    EXPECT_EQ(encodeJson(replies[0].Payload), R"({"version":"","scheduleName":"","schedule":[]})");
}

TEST_F(SchedulerService, WithoutAFileThereIsNoReplyUntilACommitTakesEffect) {
    config::SchedulerConfig config;
    config.DefaultSource.Name = "standby";
    startWatching(1h, config);
    EXPECT_TRUE(getSchedule().empty());
    EXPECT_EQ(logCount("No schedule loaded in memory to send"), 1u);
    EXPECT_EQ(logCount("Failed to reload schedule, keeping existing schedule active"), 1u);

    // The folder is watched, so the file the commit creates is loaded without a restart.
    EXPECT_EQ(commit(documentWith(liveProgram("a", "first"))).MessageType, "commitSuccess");
    ASSERT_TRUE(recorder.waitTarget("a"));
    EXPECT_EQ(currentTitle(), "first");
}

TEST_F(SchedulerService, TheDefaultSourceIsTheTargetEveryTick) {
    config::SchedulerConfig config;
    config.DefaultSource.Name = "standby";
    start(20ms, config);
    ASSERT_TRUE(recorder.waitStates([](const auto& s) { return s.size() >= 3; }));
    for (const auto& s : recorder.states()) EXPECT_EQ(s.target, "default-source");
}

TEST_F(SchedulerService, BadFilesKeepTheLastGoodScheduleUntilTheFileIsFixed) {
    writeText(schedulePath, documentWith(liveProgram("a", "good")));
    startWatching();
    ASSERT_TRUE(recorder.waitTarget("a"));

    writeText(schedulePath, "{\"schedule\": [");
    ASSERT_TRUE(waitForLog("Invalid JSON detected, skipping reload"));
    EXPECT_EQ(logs.count({"Invalid JSON detected, skipping reload", "error="}), 1u);
    EXPECT_EQ(currentTitle(), "good");

    writeText(schedulePath, R"({"schedule": {}})");
    ASSERT_TRUE(waitForLog("Failed to reload schedule, keeping existing schedule active"));
    EXPECT_EQ(currentTitle(), "good");

    // A pipe renamed into the file's place must not block the watcher.
    const std::string pipe = dir.file("pipe");
    ASSERT_EQ(mkfifo(pipe.c_str(), 0644), 0);
    ASSERT_EQ(rename(pipe.c_str(), schedulePath.c_str()), 0);
    ASSERT_TRUE(waitForLog("Failed to read file for validation"));
    std::filesystem::remove(schedulePath);
    EXPECT_EQ(currentTitle(), "good");

    // An editor's rename-save of a fixed file.
    const std::string swap = dir.file(".schedule.json.swp");
    writeText(swap, documentWith(liveProgram("b", "fixed")));
    ASSERT_EQ(rename(swap.c_str(), schedulePath.c_str()), 0);
    ASSERT_TRUE(recorder.waitTarget("b"));
    EXPECT_EQ(currentTitle(), "fixed");

    writeText(schedulePath, documentWith(liveProgram("c", "edited in place")));
    ASSERT_TRUE(recorder.waitTarget("c"));
    EXPECT_EQ(currentTitle(), "edited in place");
}

// The same cause is told whether the file is read at the start or after an edit.
TEST_F(SchedulerService, AFileNestedTooDeeplyIsToldWithItsCauseAtStartAndAfterAnEdit) {
    const std::string deep =
        std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
    writeText(schedulePath, deep);
    startWatching();
    ASSERT_TRUE(waitForLog("Failed to reload schedule, keeping existing schedule active"));
    std::string cause;
    for (const auto& line : logs.lines()) {
        const std::size_t from = line.find(schedulePath + "': ");
        if (from == std::string::npos) continue;
        cause = line.substr(from + schedulePath.size() + 3);
        cause = cause.substr(0, cause.find('"'));
    }
    ASSERT_NE(cause.find(std::to_string(kMaxJsonDepth)), std::string::npos) << cause;

    writeText(schedulePath, documentWith(liveProgram("a")));
    ASSERT_TRUE(recorder.waitTarget("a"));
    writeText(schedulePath, deep);
    ASSERT_TRUE(waitForLog("Invalid JSON detected, skipping reload"));
    EXPECT_EQ(logs.count({"Invalid JSON detected, skipping reload", "error=", cause}), 1u)
        << logs.text();
    EXPECT_EQ(currentTitle(), "title");
}

TEST_F(SchedulerService, CommitsFromManyBrowsersNeverMixInTheFile) {
    create();
    constexpr int kWriters = 6, kCommitsEach = 15;
    std::vector<std::string> documents;
    for (int i = 0; i < kWriters; ++i) {
        OrderedJson program =
            liveProgram("p" + std::to_string(i), std::string(2000 + i * 300, 'x'));
        documents.push_back(
            encodeJson(anyValue(OrderedJson::parse(documentWith(program))), JsonLayout::Indented));
    }
    std::vector<std::thread> writers;
    for (int i = 0; i < kWriters; ++i) {
        writers.emplace_back([&, i] {
            for (int k = 0; k < kCommitsEach; ++k) {
                eventbus::Publish(*bus, eventbus::CommitScheduleRequested{"c", documents[i]});
            }
        });
    }
    for (auto& w : writers) w.join();
    const auto replies = recorder.takeReplies();
    ASSERT_EQ(replies.size(), static_cast<std::size_t>(kWriters * kCommitsEach));
    for (const auto& r : replies) EXPECT_EQ(r.MessageType, "commitSuccess");
    EXPECT_NE(
        std::find(documents.begin(), documents.end(), trevanik::testing::readFile(schedulePath)),
        documents.end());
    EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

// Waits for names renamed into a folder, as a commit's write and an editor's save put them there.
class Landings {
  public:
    explicit Landings(const std::filesystem::path& folder)
        : fd_(inotify_init1(IN_CLOEXEC | IN_NONBLOCK)) {
        if (fd_ >= 0) (void)inotify_add_watch(fd_, folder.c_str(), IN_MOVED_TO);
    }
    ~Landings() {
        if (fd_ >= 0) close(fd_);
    }
    Landings(const Landings&) = delete;
    Landings& operator=(const Landings&) = delete;

    // True once something was renamed to `name`; false after a time far beyond any machine's
    // delay.
    bool wait(const std::string& name) {
        const auto deadline = std::chrono::steady_clock::now() + kTimeout;
        while (std::chrono::steady_clock::now() < deadline) {
            pollfd p{fd_, POLLIN, 0};
            if (::poll(&p, 1, 100) <= 0) continue;
            alignas(inotify_event) char buf[4096];
            const ssize_t n = read(fd_, buf, sizeof buf);
            for (char* at = buf; n > 0 && at < buf + n;) {
                const auto* ev = reinterpret_cast<const inotify_event*>(at);
                at += sizeof(inotify_event) + ev->len;
                if (ev->len > 0 && name == ev->name) return true;
            }
        }
        return false;
    }

  private:
    int fd_;
};

// A browser's commit and an operator's save of the file close together, in either order and in
// between: the schedule that runs, in memory and on air, is the one the file holds after its last
// change, and the last of the log's lines that made a schedule the one running names it.
TEST_F(SchedulerService, ACommitAndAHandEditCloseTogetherRunWhatTheFileHoldsLast) {
    writeText(schedulePath, documentWith(liveProgram("start")));
    startWatching();
    ASSERT_TRUE(recorder.waitTarget("start"));
    // The edit holds two programs, the commit one: the log's program_count tells them apart.
    auto editOf = [](const std::string& id) {
        OrderedJson off = liveProgram(id + "-off");
        off["enabled"] = false;
        return OrderedJson{{"schedule", OrderedJson::array({liveProgram(id), off})}}.dump();
    };
    enum class Order { EditAsTheCommitLands, Together, CommitAsTheEditReloads };
    const std::string edited = dir.file(".schedule.json.edit");
    for (int round = 0; round < 120; ++round) {
        SCOPED_TRACE("round " + std::to_string(round));
        const Order order = static_cast<Order>(round % 3);
        const std::string commitID = "commit-" + std::to_string(round);
        const std::string editID = "edit-" + std::to_string(round);
        writeText(edited, editOf(editID));
        Landings landings(dir.path());
        auto saveEdit = [&] { ASSERT_EQ(rename(edited.c_str(), schedulePath.c_str()), 0); };
        std::thread browser;
        auto sendCommit = [&] {
            browser = std::thread([&] {
                eventbus::Publish(*bus, eventbus::CommitScheduleRequested{
                                            "c", documentWith(liveProgram(commitID))});
            });
        };
        switch (order) {
            case Order::EditAsTheCommitLands:
                sendCommit();
                ASSERT_TRUE(landings.wait("schedule.json"));
                saveEdit();
                break;
            case Order::Together:
                sendCommit();
                saveEdit();
                break;
            case Order::CommitAsTheEditReloads: {
                const std::size_t reloads = logCount("Schedule file changed, triggering reload");
                saveEdit();
                ASSERT_TRUE(logs.waitFor("Schedule file changed, triggering reload", reloads + 1,
                                         kTimeout));
                sendCommit();
                break;
            }
        }
        browser.join();
        const std::string fileID =
            OrderedJson::parse(trevanik::testing::readFile(schedulePath))["schedule"][0]["id"];
        const std::string lastLine = fileID == editID ? "program_count=2" : "program_count=1";
        auto running = [&] {
            auto replies = getSchedule();
            if (replies.size() != 1) return false;
            const auto states = recorder.states();
            std::string made;
            for (const auto& line : logs.lines()) {
                if (line.find("Successfully wrote new schedule to file") != std::string::npos ||
                    line.find("Successfully reloaded schedule into memory") != std::string::npos)
                    made = line;
            }
            return replies[0].Payload["schedule"][0]["id"] == fileID &&
                   states.back().target == fileID &&
                   (made.find(lastLine) != std::string::npos ||
                    (fileID == commitID &&
                     made.find("Successfully wrote new schedule to file") != std::string::npos));
        };
        ASSERT_TRUE(trevanik::testing::pollUntil(running)) << "the file holds " << fileID;
    }
}

TEST_F(SchedulerService, StopIsOnceOnlyAndTheCleanupDropsTheSubscriptions) {
    writeText(schedulePath, documentWith(liveProgram("a")));
    startWatching();
    scheduler->Stop();
    scheduler->Stop();
    runner.join();
    EXPECT_EQ(logCount("Stop requested for Scheduler"), 1u);
    EXPECT_EQ(logCount("Scheduler context canceled, stopping"), 1u);
    EXPECT_EQ(logCount("Cleaning up Scheduler resources"), 1u);
    EXPECT_EQ(logCount("File watcher cleanup complete"), 1u);
    EXPECT_TRUE(getSchedule().empty());
    eventbus::Publish(*bus, eventbus::CommitScheduleRequested{"c", "{}"});
    EXPECT_TRUE(recorder.takeReplies().empty());
}

TEST_F(SchedulerService, TheParentContextEndingStopsTheService) {
    start();
    root->cancel();
    runner.join();
    EXPECT_EQ(logCount("Scheduler context canceled, stopping"), 1u);
}

}  // namespace
}  // namespace trevanik::scheduler
