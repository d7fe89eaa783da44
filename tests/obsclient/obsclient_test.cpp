// The OBS client service against the fake OBS: connection state machine, scene setup,
// convergence, reconnection and what it publishes on the bus.
#include "backend/obsclient/obsclient.h"

#include <algorithm>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "tests/obsclient/test_support.h"
#include "tests/support/fake_obs/fake_obs.h"
#include "tests/support/threads/thread_count.h"

namespace trevanik::obsclient {
namespace {

using namespace std::chrono_literals;
using eventbus::ProgramPtr;
using fake_obs::Fault;
using fake_obs::FaultAction;
using testing::makeProgram;

class ObsClientTest : public ::testing::Test {
  protected:
    ObsClientTest() {
        obs.addScene("Main");
        obs.addScene("Staging");
        config.Host = "127.0.0.1";
        config.Port = obs.port();
        config.ReconnectInterval = 0;
        config.ScheduleScene = "Main";
        config.ScheduleSceneAux = "Staging";
        timing.dialTimeout = 2s;
        timing.handshakeTimeout = 1s;
        timing.requestTimeout = 1s;
        timing.healthCheckInterval = 60s;
        timing.minReconnectPause = 20ms;
    }
    ~ObsClientTest() override { stop(); }

    void create() { client = OBSClient::New(root, logs.log, config, *bus, timing); }
    void start() {
        if (!client) create();
        runner = std::thread([c = client] { c->Run(); });
    }
    void stop() {
        if (!client) return;
        client->Stop();
        if (runner.joinable()) runner.join();
    }
    // n connections made, and the scene setup of the last one done (its initial check follows).
    // The deadlines only bound how long a failure takes to show: under ThreadSanitizer on two busy
    // cores a reconnect and its whole set-up took longer than ten seconds.
    bool waitReady(int n = 1) {
        constexpr auto limit = std::chrono::seconds(60);
        return recorder.waitFor([&] { return recorder.countPrefix("connected ") >= n; }, limit) &&
               obs.waitUntil(
                   [&] { return requestsOn(lastConnection(), "GetVirtualCamStatus") >= 1; }, limit);
    }
    // The fake numbers every accepted socket; this is the last one that got as far as GetVersion.
    int lastConnection() const {
        int last = 0;
        for (const auto& r : obs.requests()) {
            if (r.type == "GetVersion") last = r.connection;
        }
        return last;
    }
    int requestsOn(int connection, const std::string& type) const {
        int count = 0;
        for (const auto& r : obs.requests()) count += r.connection == connection && r.type == type;
        return count;
    }
    int requests(const std::string& type) const {
        int count = 0;
        for (const auto& r : obs.requests()) count += r.type == type;
        return count;
    }
    // A target that the schedule itself sets (its tick, a start, an edit by hand).
    void publishTarget(ProgramPtr target, Duration seek = Duration(0), bool byCommit = false) {
        eventbus::TargetProgramState state;
        state.Timestamp = GoTime::now();
        state.TargetProgram = std::move(target);
        state.SeekOffset = seek;
        state.ByCommit = byCommit;
        eventbus::Publish(*bus, state);
    }
    // A target that a client's commit set off.
    void publishCommitted(ProgramPtr target) {
        publishTarget(std::move(target), Duration(0), true);
    }
    std::vector<std::string> items(const std::string& scene) const {
        return testing::itemsOf(obs, scene);
    }
    // From here on the client's pacing of its log lines follows `clock`, which the test moves.
    void useManualClock() {
        timing.now = [this] { return clock.load(); };
    }

    fake_obs::FakeObsServer obs;
    testing::LogCapture logs;
    std::shared_ptr<eventbus::EventBus> bus =
        eventbus::EventBus::New([](Stream, std::string_view) {});
    testing::BusRecorder recorder{*bus};
    ContextPtr root = Context::background();
    config::OBSConfig config;
    Timing timing;
    std::atomic<std::chrono::steady_clock::time_point> clock{
        std::chrono::steady_clock::time_point{} + 1h};
    std::shared_ptr<OBSClient> client;
    std::thread runner;

    ProgramPtr a = makeProgram("p-a", "Program A", "a");
    ProgramPtr b = makeProgram("p-b", "Program B", "b", "browser_source", "https://example.com");
};

TEST_F(ObsClientTest, ConnectCreatesMissingSceneClearsBothAndPublishesConnected) {
    fake_obs::FakeObsServer fresh;  // only the on-air scene exists, with two items
    fresh.addScene("Main");
    fresh.addSceneItem("Main", "Logo");
    fresh.addSceneItem("Main", "_sched_left_over");
    config.Port = fresh.port();
    start();
    ASSERT_TRUE(recorder.waitForCount("connected 29.0.2", 1));
    ASSERT_TRUE(fresh.waitForRequest("GetVirtualCamStatus"));
    auto types = fresh.requestTypes();
    types.resize(9);
    EXPECT_EQ(types,
              (std::vector<std::string>{"GetVersion", "GetSceneList", "GetSceneList", "CreateScene",
                                        "GetSceneItemList", "GetSceneItemList", "RemoveSceneItem",
                                        "RemoveSceneItem", "GetVirtualCamStatus"}));
    auto reqs = fresh.requests();
    EXPECT_EQ(reqs[3].data["sceneName"], "Staging");
    EXPECT_EQ(reqs[4].data["sceneName"], "Staging");
    EXPECT_EQ(reqs[5].data["sceneName"], "Main");
    EXPECT_EQ(fresh.sceneNames(), (std::vector<std::string>{"Main", "Staging"}));
    EXPECT_TRUE(fresh.sceneItems("Main").empty());
    EXPECT_TRUE(fresh.input("Logo"));  // items go, inputs stay
    EXPECT_EQ(logs.count({"WARN", "Removing items that trevanik did not create from its scene",
                          "scene=Main", "items=[\"Logo\"]"}),
              1u);
    EXPECT_EQ(logs.count("did not create"), 1u);
    EXPECT_EQ(client->GetState(), State::Connected);
    EXPECT_EQ(recorder.events(), std::vector<std::string>{"connected 29.0.2"});
    EXPECT_EQ(logs.count({"Successfully connected to OBS.", "obsVersion=29.0.2"}), 1u);
}

TEST_F(ObsClientTest, SetupNamesTheItemsItRemovesThatDoNotCarryThePrefix) {
    config.SourceNamePrefix = "tv_";
    obs.addSceneItem("Main", "My logo");
    obs.addSceneItem("Main", "tv_news");
    obs.addSceneItem("Main", "_sched_old");  // another prefix: not ours
    obs.addSceneItem("Staging", "tv_film");
    start();
    ASSERT_TRUE(waitReady());
    EXPECT_TRUE(items("Main").empty());
    EXPECT_TRUE(items("Staging").empty());
    EXPECT_EQ(logs.count({"WARN", "Removing items that trevanik did not create from its scene",
                          "scene=Main", "items=[\"My logo\" \"_sched_old\"]"}),
              1u);
    EXPECT_EQ(logs.count("did not create"), 1u) << "nothing for the staging scene";

    // Both scenes hold only what trevanik created at the next connection: no warning.
    publishTarget(a);
    obs.stopListening();
    ASSERT_TRUE(recorder.waitForCount("disconnected event channel closed", 1));
    obs.startListening();
    ASSERT_TRUE(waitReady(2));
    EXPECT_TRUE(items("Main").empty());
    EXPECT_EQ(logs.count("did not create"), 1u);
}

TEST_F(ObsClientTest, VirtualCameraAlreadyRunningIsReportedAfterConnectingThenFollowed) {
    obs.setVirtualCamActive(true);
    start();
    ASSERT_TRUE(recorder.waitForCount("camStarted", 1));
    obs.setVirtualCamActive(false, true);
    ASSERT_TRUE(recorder.waitForCount("camStopped", 1));
    obs.emitEvent("SceneCreated", {{"sceneName", "Other"}});  // dropped
    obs.setVirtualCamActive(true, true);
    ASSERT_TRUE(recorder.waitForCount("camStarted", 2));
    EXPECT_EQ(recorder.events(), (std::vector<std::string>{"connected 29.0.2", "camStarted",
                                                           "camStopped", "camStarted"}));
}

TEST_F(ObsClientTest, StatusRequestsAreAnsweredConnectedOrNot) {
    create();
    eventbus::Publish(*bus, eventbus::GetStatusRequested{"c1"});
    obs.setVirtualCamActive(true);
    start();
    ASSERT_TRUE(waitReady());
    eventbus::Publish(*bus, eventbus::GetStatusRequested{"c2"});
    auto statuses = recorder.statuses();
    ASSERT_EQ(statuses.size(), 2u);
    EXPECT_EQ(statuses[0].ClientID, "c1");
    EXPECT_FALSE(statuses[0].OBSConnected);
    EXPECT_EQ(statuses[0].OBSVersion, "");
    EXPECT_FALSE(statuses[0].VirtualCamActive);
    EXPECT_EQ(statuses[1].ClientID, "c2");
    EXPECT_TRUE(statuses[1].OBSConnected);
    EXPECT_EQ(statuses[1].OBSVersion, "29.0.2");
    EXPECT_TRUE(statuses[1].VirtualCamActive);
}

TEST_F(ObsClientTest, TargetsAreSwitchedOnceEachAndReportedWithTheSeekOffset) {
    start();
    ASSERT_TRUE(waitReady());
    publishTarget(a, std::chrono::milliseconds(2500) + std::chrono::microseconds(999));
    publishTarget(a, 3s);  // the same target: nothing to do
    publishTarget(b);
    publishTarget(nullptr);
    publishTarget(nullptr);
    EXPECT_EQ(recorder.countPrefix("changed"), 3);
    auto changes = recorder.changes();
    ASSERT_EQ(changes.size(), 3u);
    EXPECT_EQ(changes[0].PreviousProgram, nullptr);
    EXPECT_EQ(changes[0].CurrentProgram, a);
    EXPECT_EQ(changes[0].SeekOffsetMs, 2500);
    EXPECT_EQ(changes[1].PreviousProgram, a);
    EXPECT_EQ(changes[1].CurrentProgram, b);
    EXPECT_EQ(changes[2].PreviousProgram, b);
    EXPECT_EQ(changes[2].CurrentProgram, nullptr);
    EXPECT_EQ(requests("CreateInput"), 2);
    EXPECT_TRUE(items("Main").empty());
    EXPECT_EQ(logs.count({"Successfully switched program.", "newActiveProgram=Program B"}), 1u);
}

TEST_F(ObsClientTest, DefaultSourceGoesOnAirLikeAnyProgram) {
    start();
    ASSERT_TRUE(waitReady());
    auto fallback = makeProgram(eventbus::kDefaultSourceID, eventbus::kDefaultSourceTitle,
                                "default", "browser_source", "https://example.com/standby");
    publishTarget(fallback);
    auto changes = recorder.changes();
    ASSERT_EQ(changes.size(), 1u);
    EXPECT_EQ(changes[0].CurrentProgram->ID, "default-source");
    EXPECT_EQ(changes[0].SeekOffsetMs, 0);
    EXPECT_EQ(items("Main"), std::vector<std::string>{"_sched_default shown"});
}

TEST_F(ObsClientTest, FailedSwitchIsRetriedAtEveryEvaluationUntilItSucceeds) {
    start();
    ASSERT_TRUE(waitReady());
    auto ndi = makeProgram("p-n", "NDI", "ndi", "ndi_source", "ndi://x");
    publishTarget(ndi);
    publishTarget(ndi);
    EXPECT_EQ(requests("GetInputKindList"), 2);
    // The repeat is held back (when repeats are logged: the next test).
    EXPECT_EQ(logs.count({"Program switch failed", "input kind \"ndi_source\" is not supported"}),
              1u);
    EXPECT_EQ(recorder.countPrefix("changed"), 0);

    obs.addFault(Fault{"DuplicateSceneItem", nullptr, FaultAction::Fail, 702, "busy", 0ms, 1});
    publishTarget(a);
    EXPECT_EQ(recorder.countPrefix("changed"), 0);
    EXPECT_TRUE(items("Main").empty());
    publishTarget(a);
    EXPECT_EQ(recorder.count("changed - -> p-a"), 1);
    EXPECT_EQ(items("Main"), std::vector<std::string>{"_sched_a shown"});
}

// The failure lines say what is on air meanwhile and come often enough that the log never goes
// a minute without one while the switch keeps failing.
TEST_F(ObsClientTest, ARepeatedSwitchFailureIsLoggedOnceThenEvery50sWithTheRepeatsHeldBack) {
    useManualClock();
    start();
    ASSERT_TRUE(waitReady());
    const auto first = clock.load();
    auto ndi = makeProgram("p-n", "NDI", "ndi", "ndi_source", "ndi://x");
    auto otherNdi = makeProgram("p-n2", "Other NDI", "ndi2", "ndi_source", "ndi://y");

    enum class Fault { None, KindList, Create };
    enum class Outcome { Logged, HeldBack, Succeeded };
    struct Step {
        int at;  // seconds after the first attempt
        ProgramPtr target;
        Fault fault;
        Outcome outcome;
        std::string failure;  // a piece of the failure line when logged
        std::string onAir;    // what that line says is on air
    };
    const Step steps[] = {
        {0, ndi, Fault::None, Outcome::Logged, "is not supported by OBS", "<none>"},
        {1, ndi, Fault::None, Outcome::HeldBack, "", ""},
        {30, ndi, Fault::None, Outcome::HeldBack, "", ""},
        {49, ndi, Fault::None, Outcome::HeldBack, "", ""},
        {50, ndi, Fault::None, Outcome::Logged, "repeatsHeldBack=3", "<none>"},
        {51, ndi, Fault::None, Outcome::HeldBack, "", ""},
        {52, ndi, Fault::KindList, Outcome::Logged, "could not fetch supported input kinds",
         "<none>"},
        {53, ndi, Fault::None, Outcome::Logged, "is not supported by OBS", "<none>"},
        {54, otherNdi, Fault::None, Outcome::Logged, "Other NDI", "<none>"},
        {55, a, Fault::Create, Outcome::Logged, "failed to create input in temp scene", "<none>"},
        {56, a, Fault::Create, Outcome::HeldBack, "", ""},
        {57, a, Fault::None, Outcome::Succeeded, "", ""},  // its held lines are shown
        {58, ndi, Fault::None, Outcome::Logged, "is not supported by OBS", "Program A"},
        {59, ndi, Fault::None, Outcome::HeldBack, "", ""},
        {109, ndi, Fault::None, Outcome::Logged, "repeatsHeldBack=1", "Program A"},
        {110, nullptr, Fault::None, Outcome::Succeeded, "", ""},
        {111, a, Fault::Create, Outcome::Logged, "failed to create input in temp scene", "<none>"},
    };
    int attempts = 0;
    std::size_t shownAttempts = 0;
    std::size_t failures = 0;
    std::size_t successes = 0;
    for (const Step& step : steps) {
        SCOPED_TRACE(::testing::Message() << "at " << step.at << " s");
        clock = first + std::chrono::seconds(step.at);
        if (step.fault == Fault::KindList) {
            obs.addFault(fake_obs::Fault{"GetInputKindList", nullptr, FaultAction::Fail, 702,
                                         "busy", 0ms, 1});
        }
        if (step.fault == Fault::Create) {
            obs.addFault(
                fake_obs::Fault{"CreateInput", nullptr, FaultAction::Fail, 702, "busy", 0ms, 1});
        }
        publishTarget(step.target);
        if (step.target) {
            EXPECT_EQ(requests("GetInputKindList"), ++attempts) << "tried again";
        }
        failures += step.outcome == Outcome::Logged;
        successes += step.outcome == Outcome::Succeeded;
        shownAttempts += step.outcome != Outcome::HeldBack;

        std::vector<std::string> failed;
        for (const auto& line : logs.lines()) {
            if (line.find("Program switch failed") != std::string::npos) failed.push_back(line);
        }
        ASSERT_EQ(failed.size(), failures);
        if (step.outcome == Outcome::Logged) {
            EXPECT_NE(failed.back().find(step.failure), std::string::npos) << failed.back();
            EXPECT_NE(failed.back().find(" onAir=" + step.onAir), std::string::npos)
                << failed.back();
            EXPECT_EQ(failed.back().find("repeatsHeldBack") != std::string::npos,
                      step.failure.rfind("repeatsHeldBack", 0) == 0)
                << failed.back();
        }
        EXPECT_EQ(logs.count("Successfully switched program."), successes);
        // The attempt's own lines, the convergence's and the switcher's, go or stay with it.
        EXPECT_EQ(logs.count("State divergence detected"), shownAttempts);
        EXPECT_EQ(logs.count("Starting program switch"), shownAttempts);
    }
    EXPECT_EQ(logs.count({"ERROR", "Input kind not supported by OBS", "requested=ndi_source"}), 6u);
}

// A hand edit that gives the program on air a new id keeps its source name: the new input can
// only take the name once OBS has let go of the old one. While something beyond trevanik's
// scenes holds it (an item in a scene of the operator's), every attempt fails after its wait,
// and the lines that are logged name the input and say that nothing is on air.
TEST_F(ObsClientTest, ASameNamedReplacementThatObsHoldsTheNameOfIsToldWithWhatIsOnAir) {
    obs.setLateRemoval(1);
    obs.addScene("Operator");
    timing.nameRelease = {20ms, 5ms};
    useManualClock();
    start();
    ASSERT_TRUE(waitReady());
    auto first = makeProgram("p1", "Clip", "clip", "ffmpeg_source", "/media/one.mp4");
    auto second = makeProgram("p2", "Clip", "clip", "ffmpeg_source", "/media/two.mp4");
    publishTarget(first);
    ASSERT_EQ(items("Main"), std::vector<std::string>{"_sched_clip shown"});
    obs.addSceneItem("Operator", "_sched_clip");

    const auto begin = clock.load();
    for (int at : {0, 1, 49, 50}) {
        clock = begin + std::chrono::seconds(at);
        publishTarget(second);
    }
    EXPECT_TRUE(items("Main").empty());
    EXPECT_EQ(recorder.countPrefix("changed"), 1);
    EXPECT_EQ(logs.count({"WARN", "Failed to remove existing input", "inputName=_sched_clip"}), 2u);
    EXPECT_EQ(logs.count({"Program switch failed", "code 601", "onAir=Clip"}), 0u);
    EXPECT_EQ(logs.count({"Program switch failed", "code 601", "onAir=<none>"}), 2u);
    EXPECT_EQ(logs.count({"Program switch failed", "onAir=<none>", "repeatsHeldBack=2"}), 1u);
}

// Switches that come faster than a person makes them (a client committing schedules that
// alternate as fast as it is answered) all go on air, but only a burst of them is logged whole;
// the others are told as a count once they slow down. A switch at a person's pace is whole.
TEST_F(ObsClientTest, SwitchesFasterThanAPersonMakesThemAreCountedAndOneAtItsPaceIsLoggedWhole) {
    useManualClock();
    start();
    ASSERT_TRUE(waitReady());
    const std::string title(255, 't');  // with its last letter, 256 bytes
    auto x = makeProgram("p-x", title + "x", "x");
    auto y = makeProgram("p-y", title + "y", "y");
    const std::size_t linesBefore = logs.lines().size();
    auto countAll = [&](const std::vector<std::string>& pieces) {
        std::size_t n = 0;
        for (const auto& line : logs.lines()) {
            bool all = true;
            for (const auto& piece : pieces) all = all && line.find(piece) != std::string::npos;
            n += all;
        }
        return n;
    };
    for (int i = 0; i < 100; ++i) {
        clock = clock.load() + 20ms;
        publishCommitted(i % 2 ? y : x);
    }
    EXPECT_EQ(recorder.countPrefix("changed"), 100);  // every one went on air
    EXPECT_EQ(logs.count("Starting program switch"), std::size_t{Pace::kBurst});
    EXPECT_EQ(logs.count("Successfully switched program."), std::size_t{Pace::kBurst});
    EXPECT_EQ(logs.count("Published OBSProgramChanged event"), std::size_t{Pace::kBurst});
    EXPECT_LT(logs.lines().size() - linesBefore, 20u * Pace::kBurst);
    EXPECT_FALSE(logs.contains("Program switches came faster"));

    // The next evaluation after they have slowed down tells how many were held back.
    clock = clock.load() + Pace::kInterval;
    publishCommitted(y);
    EXPECT_EQ(logs.count({"Program switches came faster than the log tells them",
                          "switchesHeldBack=94", "failed=0", "current=" + title + "y"}),
              1u);
    publishCommitted(y);
    EXPECT_EQ(logs.count("Program switches came faster"), 1u);

    // A commit's switch a while later is logged whole.
    const std::vector<std::vector<std::string>> whole = {
        {"State divergence detected", "target=Program A"},
        {"Starting program switch", "target=Program A"},
        {"Cleaning up previous program", "program=" + title + "y"},
        {"Program switch completed successfully", "target=Program A"},
        {"Successfully switched program.", "newActiveProgram=Program A"},
        {"Published OBSProgramChanged event", "current=Program A"}};
    std::vector<std::size_t> before;
    for (const auto& line : whole) before.push_back(countAll(line));
    clock = clock.load() + 1min;
    publishCommitted(a);
    for (std::size_t i = 0; i < whole.size(); ++i) {
        EXPECT_EQ(countAll(whole[i]), before[i] + 1) << whole[i][0];
    }

    // Those still untold when the client stops are told then: five of the burst were whole.
    for (int i = 0; i < 20; ++i) {
        clock = clock.load() + 20ms;
        publishCommitted(i % 2 ? x : y);
    }
    stop();
    EXPECT_EQ(logs.count("Program switches came faster"), 2u);
    EXPECT_EQ(logs.count({"Program switches came faster", "switchesHeldBack=15"}), 1u);
}

// Switches that the schedule itself makes (a run of short programs reaching their starts and
// ends) are all logged whole, however fast they come and whatever commits spent of the pace
// before; the count of commits' switches held back is told before the first of them.
TEST_F(ObsClientTest, SwitchesThatTheScheduleMakesAreAllLoggedWhole) {
    useManualClock();
    start();
    ASSERT_TRUE(waitReady());
    auto x = makeProgram("p-x", "Program X", "x");
    auto y = makeProgram("p-y", "Program Y", "y");
    for (int i = 0; i < Pace::kBurst + 4; ++i) {
        clock = clock.load() + 20ms;
        publishCommitted(i % 2 ? y : x);
    }
    ASSERT_EQ(logs.count("Program switch completed successfully"), std::size_t{Pace::kBurst});
    ASSERT_FALSE(logs.contains("Program switches came faster"));

    // Twelve programs of three seconds each, and then none.
    std::vector<ProgramPtr> run;
    for (int i = 0; i < 12; ++i) {
        const std::string n = std::to_string(i);
        run.push_back(makeProgram("slot-" + n, "Slot " + n, "slot" + n));
    }
    run.push_back(nullptr);
    for (const auto& target : run) {
        clock = clock.load() + 3s;
        publishTarget(target);
        publishTarget(target);  // the next tick finds it on air
    }
    EXPECT_EQ(recorder.countPrefix("changed"), Pace::kBurst + 4 + 13);
    const std::size_t whole = Pace::kBurst + 13;
    EXPECT_EQ(logs.count("State divergence detected"), whole);
    EXPECT_EQ(logs.count("Starting program switch"), whole);
    EXPECT_EQ(logs.count("Program switch completed successfully"), whole);
    EXPECT_EQ(logs.count("Cleaning up previous program"), whole - 1);  // the first had none
    EXPECT_EQ(logs.count("Published OBSProgramChanged event"), whole);
    EXPECT_EQ(logs.count({"Successfully switched program.", "newActiveProgram=Slot"}), 12u);
    EXPECT_EQ(logs.count({"Program switch completed successfully", "target=<none>"}), 1u);

    const std::vector<std::string> lines = logs.lines();
    const auto told = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("switchesHeldBack=4") != std::string::npos;
    });
    const auto firstOfRun = std::find_if(lines.begin(), lines.end(), [](const std::string& line) {
        return line.find("State divergence detected") != std::string::npos &&
               line.find("target=Slot 0") != std::string::npos;
    });
    ASSERT_NE(told, lines.end());
    EXPECT_LT(told, firstOfRun);
    stop();
    EXPECT_EQ(logs.count("Program switches came faster"), 1u);
}

TEST_F(ObsClientTest, ProgramSharingAFailedInputIsPutBackWhenItIsTheTargetAgain) {
    auto first = makeProgram("p1", "Morning news", "news");
    auto second = makeProgram("p2", "Evening news", "news");
    start();
    ASSERT_TRUE(waitReady());
    publishTarget(first);
    obs.addFault(Fault{"DuplicateSceneItem", nullptr, FaultAction::Fail, 702, "busy", 0ms, 1});
    publishTarget(second);  // fails after the shared input was replaced: nothing is on air
    EXPECT_TRUE(items("Main").empty());
    publishTarget(first);  // so the first program is put on air again
    EXPECT_EQ(items("Main"), std::vector<std::string>{"_sched_news shown"});
    EXPECT_EQ(recorder.countPrefix("changed"), 2);
    EXPECT_EQ(recorder.changes().back().PreviousProgram, nullptr);
}

TEST_F(ObsClientTest, ReconnectsAfterObsGoesAwayAndPutsTheTargetOnAirAgain) {
    start();
    ASSERT_TRUE(waitReady());
    publishTarget(a);
    ASSERT_EQ(items("Main"), std::vector<std::string>{"_sched_a shown"});

    obs.stopListening();
    ASSERT_TRUE(recorder.waitForCount("disconnected event channel closed", 1));
    ASSERT_TRUE(obs.waitUntil([&] { return logs.count({"Connection attempt failed."}) > 0; }));
    publishTarget(a);  // not connected: ignored
    obs.startListening();
    ASSERT_TRUE(waitReady(2));
    EXPECT_TRUE(items("Main").empty());  // the setup cleared the scene
    publishTarget(a);
    EXPECT_EQ(items("Main"), std::vector<std::string>{"_sched_a shown"});
    EXPECT_EQ(requestsOn(lastConnection(), "CreateInput"), 1);
    EXPECT_EQ(recorder.events(),
              (std::vector<std::string>{"connected 29.0.2", "changed - -> p-a",
                                        "disconnected event channel closed", "connected 29.0.2",
                                        "changed - -> p-a"}));
}

TEST_F(ObsClientTest, FailedHealthCheckDropsTheConnectionAndReconnects) {
    timing.healthCheckInterval = 50ms;
    timing.requestTimeout = 300ms;
    obs.addFault(Fault{"GetStats", nullptr, FaultAction::NoReply, 0, "", 0ms, 1});
    start();
    ASSERT_TRUE(recorder.waitForCount(
        "disconnected health check failed: request GetStats timed out after 300ms", 1));
    ASSERT_TRUE(waitReady(2));
    EXPECT_GE(logs.count({"Disconnecting from OBS", "reason=health check failed"}), 1u);
}

struct BadPeerCase {
    const char* name;
    std::function<void(fake_obs::FakeObsServer&)> misbehave;
    std::string disconnectReason;  // empty: the connection survives
};

TEST_F(ObsClientTest, BadPeerInputIsLoggedAndEndsInAReconnectWhereItMust) {
    const std::vector<BadPeerCase> cases = {
        {"malformed JSON", [](auto& o) { o.sendRaw("{\"op\":5,"); }, "event channel closed"},
        {"huge message", [](auto& o) { o.sendRaw(std::string(17 * 1024 * 1024, ' ')); },
         "event channel closed"},
        {"unknown op code and id",
         [](auto& o) {
             o.sendRaw(R"({"op":99,"d":{}})");
             o.sendRaw(
                 R"({"op":7,"d":{"requestType":"GetStats","requestId":"zz","requestStatus":{"result":true,"code":100}}})");
         },
         ""},
    };
    start();
    int connections = 1;
    ASSERT_TRUE(waitReady(connections));
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        c.misbehave(obs);
        if (c.disconnectReason.empty()) {
            eventbus::Publish(*bus, eventbus::GetStatusRequested{"probe"});
            EXPECT_TRUE(recorder.statuses().back().OBSConnected);
        } else {
            ++connections;
            ASSERT_TRUE(waitReady(connections));
        }
    }
    EXPECT_EQ(recorder.countPrefix("disconnected event channel closed"), 2);
    EXPECT_EQ(recorder.countPrefix("disconnected"), 2);
}

TEST_F(ObsClientTest, FailedConnectAttemptsAreRetriedUntilObsAccepts) {
    obs.setPassword("right");
    config.Password = "wrong";
    start();
    ASSERT_TRUE(obs.waitUntil([&] {
        return logs.count({"Connection attempt failed.", "4009", "Authentication failed."}) >= 2;
    }));
    EXPECT_EQ(client->GetState() == State::Connected, false);
    obs.setPassword("");  // OBS stops asking for a password
    ASSERT_TRUE(waitReady());

    // A server that accepts the socket but never greets fails the attempt by time-out.
    obs.setSendHello(false);
    obs.dropConnections();
    ASSERT_TRUE(obs.waitUntil([&] {
        return logs.count({"Connection attempt failed.", "timed out"}) >= 1;
    }));
    obs.setSendHello(true);
    ASSERT_TRUE(waitReady(2));
    EXPECT_EQ(recorder.countPrefix("connected"), 2);
}

// After a failed attempt the client pauses for the configured reconnect interval, raised to the
// smallest pause, and makes its next attempt only once that pause is over.
TEST_F(ObsClientTest, FailedAttemptsArePausedForTheReconnectIntervalRaisedToTheSmallestPause) {
    struct Case {
        int interval;  // seconds, as configured
        Duration pause;
    };
    const Case cases[] = {{0, 1s}, {1, 1s}, {7, 7s}};
    timing.minReconnectPause = 1s;
    obs.setPassword("right");
    config.Password = "wrong";
    for (const auto& c : cases) {
        SCOPED_TRACE(c.interval);
        const std::size_t failed = logs.count("Connection attempt failed.");
        testing::ManualPause pause;
        timing.reconnectPause = pause.function();
        config.ReconnectInterval = c.interval;
        start();
        ASSERT_EQ(pause.waitForPause(1), c.pause);
        EXPECT_EQ(logs.count("Connection attempt failed."), failed + 1);
        pause.release();
        ASSERT_EQ(pause.waitForPause(2), c.pause);
        EXPECT_EQ(logs.count("Connection attempt failed."), failed + 2);
        stop();
        client.reset();
    }
    // The attempt after a pause connects once OBS accepts.
    testing::ManualPause pause;
    timing.reconnectPause = pause.function();
    start();
    ASSERT_TRUE(pause.waitForPause(1));
    obs.setPassword("");
    pause.release();
    ASSERT_TRUE(waitReady());
}

// A stop ends the pause before a reconnect attempt at once, however long it is.
TEST_F(ObsClientTest, StopDuringTheReconnectPauseEndsRunAtOnce) {
    config.ReconnectInterval = 3600;
    obs.stopListening();
    create();
    std::promise<void> ended;
    runner = std::thread([c = client, &ended] {
        c->Run();
        ended.set_value();
    });
    ASSERT_TRUE(logs.waitFor("State: Reconnecting. Waiting before next attempt...", 1, 10s));
    client->Stop();
    EXPECT_EQ(ended.get_future().wait_for(10s), std::future_status::ready)
        << "Run is still in its hour-long pause";
}

TEST_F(ObsClientTest, SceneSetupFailureDropsTheConnectionAndRetries) {
    obs.addFault(Fault{"GetSceneList", nullptr, FaultAction::Fail, 702, "busy", 0ms, 1});
    start();
    ASSERT_TRUE(recorder.waitForCount(
        "disconnected scene setup failed: failed to ensure main scene 'Main' exists: could not "
        "get scene list: request GetSceneList failed with code 702: busy",
        1));
    ASSERT_TRUE(waitReady(2));
    EXPECT_EQ(logs.count({"Critical scene setup failed. Disconnecting."}), 1u);
}

TEST_F(ObsClientTest, StopWhileConnectedDisconnectsOnceAndRunReturns) {
    start();
    ASSERT_TRUE(waitReady());
    client->Stop();
    client->Stop();
    runner.join();
    EXPECT_EQ(recorder.events(),
              (std::vector<std::string>{"connected 29.0.2", "disconnected client shutdown"}));
    EXPECT_EQ(logs.count({"Stop requested for OBS client."}), 1u);
    EXPECT_EQ(logs.count({"Disconnecting from OBS", "reason=client shutdown"}), 1u);
    EXPECT_TRUE(obs.waitUntil([&] { return obs.identifiedConnections() == 0; }));
    // Unsubscribed: later targets and status requests reach nobody.
    publishTarget(a);
    eventbus::Publish(*bus, eventbus::GetStatusRequested{"late"});
    EXPECT_TRUE(recorder.statuses().empty());
}

// The connection's tasks (health check, event listener, the state handler waiting for the
// connection to end) are all joined before Run returns; none is left to the client's end.
TEST_F(ObsClientTest, RunReturnsWithEveryTaskOfTheClientJoined) {
    const int base = trevanik::testing::ThreadCount();
    start();
    ASSERT_TRUE(waitReady());
    EXPECT_GT(trevanik::testing::ThreadCount(), base);
    client->Stop();
    runner.join();
    ASSERT_TRUE(obs.waitUntil([&] { return obs.identifiedConnections() == 0; }));
    EXPECT_TRUE(trevanik::testing::ThreadCountReturnsTo(base));
    client.reset();
    EXPECT_TRUE(trevanik::testing::ThreadCountReturnsTo(base));
}

TEST_F(ObsClientTest, ASlowProgramChangeSubscriberHoldsUpNeitherTheNextSetupNorTheTarget) {
    start();
    ASSERT_TRUE(waitReady());
    // Hold the first program change in its subscriber while OBS reconnects.
    std::promise<void> entered;
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> first{true};
    auto hold = eventbus::Subscribe<eventbus::OBSProgramChanged>(
        *bus, "Holder", [&](const eventbus::OBSProgramChanged&) {
            if (!first.exchange(false)) return;
            entered.set_value();
            released.wait();
        });
    ASSERT_TRUE(hold.ok());
    std::thread scheduler([&] { publishTarget(a); });
    entered.get_future().wait();

    obs.dropConnections();
    // The switch is over once its change is published: the new connection's setup goes ahead.
    EXPECT_TRUE(obs.waitUntil([&] { return requestsOn(2, "GetSceneList") > 0; }, 5s));
    release.set_value();
    scheduler.join();
    ASSERT_TRUE(waitReady(2));
    EXPECT_TRUE(items("Main").empty());
    // The setup reset what counted as on air, so the same target is switched in again.
    publishTarget(a);
    EXPECT_EQ(requestsOn(2, "CreateInput"), 1);
    EXPECT_EQ(items("Main"), std::vector<std::string>{"_sched_a shown"});
    // Records held up behind the slow subscriber still arrived, in the order things happened.
    EXPECT_EQ(recorder.events(),
              (std::vector<std::string>{"connected 29.0.2", "changed - -> p-a",
                                        "disconnected event channel closed", "connected 29.0.2",
                                        "changed - -> p-a"}));
    hold.value()();
}

TEST_F(ObsClientTest, ConnectionSubscribersMayAskTheClientForItsStatus) {
    create();
    std::mutex mu;
    std::vector<std::string> seen;
    auto onConnected = eventbus::Subscribe<eventbus::OBSConnected>(
        *bus, "Asker", [&](const eventbus::OBSConnected&) {
            auto status = client->GetCurrentStatus();
            std::lock_guard lock(mu);
            seen.push_back("connected " + std::string(status.connected ? "yes " : "no ") +
                           status.obsVersion);
        });
    auto onDisconnected = eventbus::Subscribe<eventbus::OBSDisconnected>(
        *bus, "Asker", [&](const eventbus::OBSDisconnected&) {
            auto status = client->GetCurrentStatus();
            (void)client->GetState();
            std::lock_guard lock(mu);
            seen.push_back("disconnected " + std::string(status.connected ? "yes" : "no"));
        });
    ASSERT_TRUE(onConnected.ok() && onDisconnected.ok());
    start();
    ASSERT_TRUE(waitReady());
    stop();
    std::lock_guard lock(mu);
    EXPECT_EQ(seen, (std::vector<std::string>{"connected yes 29.0.2", "disconnected no"}));
    onConnected.value()();
    onDisconnected.value()();
}

}  // namespace
}  // namespace trevanik::obsclient
