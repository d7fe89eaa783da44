// The switcher against the fake OBS: the exact requests of each kind of switch, what OBS ends up
// showing, and the rollbacks.
#include "backend/obsclient/internal/switcher/switcher.h"

#include <gtest/gtest.h>

#include "tests/obsclient/test_support.h"
#include "tests/support/fake_obs/fake_obs.h"

namespace trevanik::obsclient::switcher {
namespace {

using namespace std::chrono_literals;
using fake_obs::Fault;
using fake_obs::FaultAction;
using nlohmann::json;
using testing::makeProgram;

// "Type field field ...": the fields that identify what a request acts on.
std::string describe(const fake_obs::LoggedRequest& r) {
    // Fields are appended in the order of this list, not the order of the request; for example,
    // SetSceneItemEnabled with sceneName Main, sceneItemId 1 and sceneItemEnabled true becomes
    // "SetSceneItemEnabled Main #1 true".
    std::string out = r.type;
    for (const char* key : {"sceneName", "destinationSceneName", "inputName", "sourceName",
                            "inputKind", "sceneItemId", "sceneItemEnabled"}) {
        // Requests with no data or without a given key just skip that key, so "GetVideoSettings"
        // stays a bare type name.
        if (!r.data.is_object() || !r.data.contains(key)) continue;
        const json& v = r.data[key];
        out += " ";
        if (v.is_string()) {
            out += v.get<std::string>();
        } else if (v.is_number()) {
            // The "#" prefix marks numbers so that withoutIds can find item ids and strip them.
            out += "#" + v.dump();
        } else {
            out += v.dump();
        }
    }
    return out;
}

// The requests that create a program's input hidden in the staging scene, copy it on air with
// item id `mainId`, show it and remove the staging item.
std::vector<std::string> putOnAir(const std::string& input, const std::string& kind, int stagingId,
                                  int mainId) {
    // Item ids are per scene and grow with each item added, so callers pass the ids the fake
    // server will hand out: 1 and 1 for the first switch, 2 and 2 for a second program.
    const std::string s = "#" + std::to_string(stagingId);
    const std::string m = "#" + std::to_string(mainId);
    return {"GetInputKindList",
            "GetInputDefaultSettings " + kind,
            "GetInputSettings " + input,
            "CreateInput Staging " + input + " " + kind + " false",
            "GetVideoSettings",
            "SetSceneItemTransform Staging " + s,
            "GetSceneItemTransform Staging " + s,
            "SetSceneItemTransform Staging " + s,
            "DuplicateSceneItem Staging Main " + s,
            "GetVideoSettings",
            "SetSceneItemTransform Main " + m,
            "GetSceneItemTransform Main " + m,
            "SetSceneItemTransform Main " + m,
            "SetSceneItemEnabled Main " + m + " true",
            "RemoveSceneItem Staging " + s};
}

std::vector<std::string> concat(std::vector<std::string> a, const std::vector<std::string>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

class SwitcherTest : public ::testing::Test {
  protected:
    // Main is the scene OBS shows (ScheduleScene) and Staging the auxiliary scene where inputs are
    // prepared hidden; both must exist before any switch.
    void SetUp() override {
        obs.addScene("Main");
        obs.addScene("Staging");
        config.ScheduleScene = "Main";
        config.ScheduleSceneAux = "Staging";
        obsws::Options o;
        o.host = "127.0.0.1";
        o.port = obs.port();
        o.requestTimeout = 2s;
        auto c = obsws::Client::Connect(o, logs.log);
        ASSERT_TRUE(c.ok()) << c.error().text();
        client = std::move(c.value());
        switcher = std::make_unique<Switcher>(logs.log->WithModule("obsclient.switcher"), config);
    }

    // Clearing the server's log first makes sent() hold only the requests of this one switch.
    Result<SwitchResult> run(const ProgramPtr& previous, const ProgramPtr& target,
                             bool* previousOffAir = nullptr, Duration seek = Duration(0)) {
        obs.clearRequests();
        return switcher->PerformSwitch(*client, ctx, previous, target, seek, previousOffAir);
    }

    std::vector<std::string> sent() const {
        std::vector<std::string> out;
        for (const auto& r : obs.requests()) out.push_back(describe(r));
        return out;
    }

    std::vector<std::string> items(const std::string& scene) const {
        return testing::itemsOf(obs, scene);
    }

    testing::LogCapture logs;
    fake_obs::FakeObsServer obs;
    config::OBSConfig config;
    std::shared_ptr<obsws::Client> client;
    ContextPtr ctx = Context::background();
    std::unique_ptr<Switcher> switcher;

    // Input names in OBS are "_sched_" plus the third argument, so these programs use "_sched_a"
    // and "_sched_b".
    ProgramPtr a = makeProgram("p-a", "Program A", "a", "ffmpeg_source", "D:\\media\\a.mp4");
    ProgramPtr b = makeProgram("p-b", "Program B", "b", "browser_source", "https://example.com");
};

// The seek of 1,500,999,999 is expected back as 1500 ms, so the part below a millisecond is
// dropped, not rounded up to 1501.
TEST_F(SwitcherTest, FirstSwitchCreatesHiddenCopiesShowsAndCleansUp) {
    auto result = run(nullptr, a, nullptr, Duration(1'500'999'999));
    ASSERT_TRUE(result.ok()) << result.error().text();
    EXPECT_EQ(sent(),
              concat(putOnAir("_sched_a", "ffmpeg_source", 1, 1), {"GetSceneItemList Main"}));
    EXPECT_EQ(result->PreviousProgram, nullptr);
    EXPECT_EQ(result->CurrentProgram, a);
    EXPECT_EQ(result->SeekOffsetMs, 1500);
    EXPECT_FALSE(result->Timestamp == GoTime());

    EXPECT_EQ(items("Main"), std::vector<std::string>{"_sched_a shown"});
    EXPECT_TRUE(items("Staging").empty());
    auto input = obs.input("_sched_a");
    ASSERT_TRUE(input);
    EXPECT_EQ(input->kind, "ffmpeg_source");
    EXPECT_EQ(input->settings["local_file"], "D:\\media\\a.mp4");
    EXPECT_EQ(input->settings["is_local_file"], true);
    const json t = obs.sceneItems("Main").at(0).transform;
    EXPECT_EQ(t["boundsType"], "OBS_BOUNDS_STRETCH");
    EXPECT_EQ(t["boundsWidth"], 1920);
    EXPECT_EQ(t["boundsHeight"], 1080);
    EXPECT_EQ(t["alignment"], 5);
    EXPECT_EQ(logs.count({"Program switch completed successfully", "target=Program A"}), 1u);
}

// B's full put-on-air sequence, including showing it, comes before any request that touches A, so
// the on-air scene is never left empty between the two.
TEST_F(SwitcherTest, SwitchFromAToBShowsBBeforeRemovingA) {
    ASSERT_TRUE(run(nullptr, a).ok());
    auto result = run(a, b);
    ASSERT_TRUE(result.ok()) << result.error().text();
    // B's staging item is the second of that scene; its on-air copy the second of Main.
    EXPECT_EQ(sent(),
              concat(putOnAir("_sched_b", "browser_source", 2, 2),
                     {"GetSceneItemId Main _sched_a", "SetSceneItemEnabled Main #1 false",
                      "RemoveSceneItem Main #1", "RemoveInput _sched_a", "GetSceneItemList Main"}));
    EXPECT_EQ(result->PreviousProgram, a);
    EXPECT_EQ(result->CurrentProgram, b);
    EXPECT_EQ(items("Main"), std::vector<std::string>{"_sched_b shown"});
    EXPECT_FALSE(obs.input("_sched_a"));
    EXPECT_EQ(obs.input("_sched_b")->settings["url"], "https://example.com");
}

// A switch to no program only takes the previous one down: hide, remove its item, remove its
// input, then the Main listing.
TEST_F(SwitcherTest, NoTargetTakesThePreviousOffAir) {
    ASSERT_TRUE(run(nullptr, a).ok());
    auto result = run(a, nullptr);
    ASSERT_TRUE(result.ok());
    EXPECT_EQ(sent(),
              (std::vector<std::string>{
                  "GetSceneItemId Main _sched_a", "SetSceneItemEnabled Main #1 false",
                  "RemoveSceneItem Main #1", "RemoveInput _sched_a", "GetSceneItemList Main"}));
    EXPECT_EQ(result->PreviousProgram, a);
    EXPECT_EQ(result->CurrentProgram, nullptr);
    EXPECT_TRUE(items("Main").empty());
    EXPECT_TRUE(logs.contains("Target program is nil, will cleanup all managed sources"));
}

// Only Main items whose names carry the managed prefix are cleaned up; "Logo" stays, and for
// "_sched_old" the item goes while its input is kept.
TEST_F(SwitcherTest, OrphansWithThePrefixGoAndOtherItemsStay) {
    obs.addSceneItem("Main", "Logo");
    obs.addSceneItem("Main", "_sched_old");
    ASSERT_TRUE(run(nullptr, a).ok());
    EXPECT_EQ(items("Main"), (std::vector<std::string>{"Logo shown", "_sched_a shown"}));
    EXPECT_TRUE(obs.input("_sched_old"));  // only the item goes
    EXPECT_EQ(logs.count({"Removing orphaned managed source", "name=_sched_old"}), 1u);
    EXPECT_EQ(logs.count({"Cleaned up orphaned sources", "count=1"}), 1u);
}

// The kind is checked against OBS's list before anything else, so the single GetInputKindList is
// the only request sent and Main is left untouched.
TEST_F(SwitcherTest, UnsupportedInputKindFailsBeforeAnythingIsCreated) {
    auto ndi = makeProgram("p-n", "NDI feed", "feed", "ndi_source", "ndi://studio");
    auto result = run(a, ndi);
    ASSERT_FALSE(result.ok());
    EXPECT_EQ(result.error().text(),
              "failed to create OBS input for 'NDI feed': input kind \"ndi_source\" is not "
              "supported by OBS");
    EXPECT_EQ(sent(), std::vector<std::string>{"GetInputKindList"});
    EXPECT_EQ(logs.count({"Input kind not supported by OBS", "requested=ndi_source",
                          "supported=[ffmpeg_source browser_source vlc_source color_source_v3]"}),
              1u)
        << logs.text();
}

// A rollback case: the injected failure, the request expected to fail and the requests expected
// after it, both written with item ids stripped, and the full error text.
struct RollbackCase {
    const char* name;
    Fault fault;
    std::string failing;                // the request that fails, without item ids
    std::vector<std::string> rollback;  // the requests after it, without item ids
    std::string error;
};

// Item ids grow from case to case; the rollback is compared without them.
std::vector<std::string> withoutIds(const std::vector<std::string>& requests) {
    // Each " #n" is erased up to the next space, or to the end when it is last, and the search
    // restarts from the beginning; for example "SetSceneItemEnabled Main #12 true" becomes
    // "SetSceneItemEnabled Main true".
    std::vector<std::string> out;
    for (std::string r : requests) {
        for (auto at = r.find(" #"); at != std::string::npos; at = r.find(" #")) {
            auto end = r.find(' ', at + 1);
            r.erase(at, end == std::string::npos ? std::string::npos : end - at);
        }
        out.push_back(r);
    }
    return out;
}

// OBS input names are unique and OBS frees a removed input's name only once nothing holds the
// input: the old input's items go, then the input, and the new one is created under the name only
// once OBS answers that it no longer knows it. The fake OBS, as OBS with a scene it does not
// render, keeps the items of a removed input until they are removed one by one.
TEST_F(SwitcherTest, SameSourceNameTakesTheOldInputOffAirAndWaitsForItsNameBeforeCreating) {
    struct Case {
        const char* name;
        int stillKnown;  // requests that OBS still knows the name for; 0: frees it at once
        int polls;       // its GetInputSettings until the name is free
    };
    // The first case's server frees the name right away and is polled once; the second keeps it
    // known for four requests and is polled three times.
    const Case cases[] = {{"freed at once", 0, 1}, {"freed late", 4, 3}};
    ProgramPtr onAir =
        makeProgram("p0", "Morning news", "news", "ffmpeg_source", "rtmp://host/live/0");
    ASSERT_TRUE(run(nullptr, onAir).ok());
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        // Late removal is only turned on for the second case; the first runs with the server's
        // default behaviour.
        if (c.stillKnown > 0) obs.setLateRemoval(c.stillKnown);
        const std::string uri = "rtmp://host/live/" + std::to_string(++n);
        auto next =
            makeProgram("p" + std::to_string(n), "Evening news", "news", "ffmpeg_source", uri);
        // Warnings are counted before the switch, so the later equality shows this switch added
        // none.
        const std::size_t warnings = logs.count("[WARN]");
        auto result = run(onAir, next);
        ASSERT_TRUE(result.ok()) << result.error().text();
        std::vector<std::string> expected = {"GetInputKindList",
                                             "GetInputDefaultSettings ffmpeg_source",
                                             "GetInputSettings _sched_news",
                                             "GetSceneItemList Main",
                                             "RemoveSceneItem Main",
                                             "GetSceneItemList Staging",
                                             "RemoveInput _sched_news"};
        expected.insert(expected.end(), c.polls, "GetInputSettings _sched_news");
        auto created = withoutIds(putOnAir("_sched_news", "ffmpeg_source", 0, 0));
        // The first three requests of putOnAir already open the expected list, so only the steps
        // from CreateInput on are appended.
        expected.insert(expected.end(), created.begin() + 3, created.end());
        expected.push_back("GetSceneItemList Main");  // the previous program is not cleaned up
        EXPECT_EQ(withoutIds(sent()), expected);
        EXPECT_EQ(items("Main"), std::vector<std::string>{"_sched_news shown"});
        EXPECT_TRUE(items("Staging").empty());
        EXPECT_EQ(obs.input("_sched_news")->settings["input"], uri);
        EXPECT_EQ(logs.count("[WARN]"), warnings);
        EXPECT_FALSE(logs.contains("[ERROR]"));
        // The new program is on air now, so the next case replaces it under the same input name.
        onAir = next;
    }
}

// When something beyond the two scenes holds the old input (here an item in a scene of the
// operator's that OBS does not render), its name is still taken at the end of the wait: one
// warning names the input, the creation fails, and nothing of the old program is left in the
// on-air scene.
TEST_F(SwitcherTest, SameSourceNameThatObsKeepsIsNamedOnceAndFailsTheSwitch) {
    // The input is kept known for one request after its removal, and the item added to Operator
    // still holds it, so the name is never freed within the wait.
    obs.setLateRemoval(1);
    obs.addScene("Operator");
    auto first = makeProgram("p1", "Morning news", "news");
    auto second = makeProgram("p2", "Evening news", "news");
    ASSERT_TRUE(run(nullptr, first).ok());
    obs.addSceneItem("Operator", "_sched_news");
    // A new switcher with a short name-release setting keeps the test quick; the 30 ms is the
    // figure quoted in the expected warning.
    switcher = std::make_unique<Switcher>(logs.log->WithModule("obsclient.switcher"), config,
                                          NameRelease{30ms, 5ms});
    bool previousOffAir = false;
    auto result = run(first, second, &previousOffAir);
    ASSERT_FALSE(result.ok());
    EXPECT_NE(result.error().text().find("code 601"), std::string::npos) << result.error().text();
    EXPECT_TRUE(previousOffAir);
    EXPECT_TRUE(items("Main").empty());
    EXPECT_TRUE(items("Staging").empty());
    // Exactly two warnings: one naming the held input and one saying the previous program is off
    // air.
    EXPECT_EQ(logs.count("[WARN]"), 2u) << logs.text();
    EXPECT_EQ(logs.count({"[WARN]", "Failed to remove existing input",
                          "error=OBS still holds the removed input 30ms after its removal",
                          "inputName=_sched_news"}),
              1u);
    EXPECT_EQ(logs.count({"[WARN]", "Previous program is off air", "program=Morning news"}), 1u);
}

// Each case starts with A on air, injects one failure into the switch to B, and expects B's input
// and items to be removed while A stays shown.
TEST_F(SwitcherTest, FailedCopyOrShowRollsBackAndKeepsThePreviousOnAir) {
    const std::vector<RollbackCase> cases = {
        {"copy fails",
         Fault{"DuplicateSceneItem", nullptr, FaultAction::Fail, 702, "injected failure", 0ms, 1},
         "DuplicateSceneItem Staging Main",
         {"GetSceneItemId Staging _sched_b", "RemoveSceneItem Staging", "RemoveInput _sched_b"},
         "failed to duplicate item for 'Program B': API call to duplicate scene item 2 failed: "
         "request DuplicateSceneItem failed with code 702: injected failure"},
        {"show fails",
         Fault{"SetSceneItemEnabled",
               [](const json& d) { return d.value("sceneItemEnabled", false); }, FaultAction::Fail,
               702, "injected failure", 0ms, 1},
         "SetSceneItemEnabled Main true",
         {"GetSceneItemId Staging _sched_b", "RemoveSceneItem Staging", "RemoveInput _sched_b",
          "GetSceneItemId Main _sched_b", "RemoveInput _sched_b"},
         "failed to make new item visible for 'Program B': request SetSceneItemEnabled failed "
         "with code 702: injected failure"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_TRUE(run(nullptr, a).ok());
        obs.addFault(c.fault);
        // Starting at true proves the switcher writes false when A was never taken down.
        bool previousOffAir = true;
        auto result = run(a, b, &previousOffAir);
        ASSERT_FALSE(result.ok());
        EXPECT_EQ(result.error().text(), c.error);
        EXPECT_FALSE(previousOffAir);
        auto all = withoutIds(sent());
        auto failing = std::find(all.begin(), all.end(), c.failing);
        ASSERT_NE(failing, all.end());
        // Only the requests after the failing one are compared, since everything before it is B's
        // normal preparation.
        EXPECT_EQ(std::vector<std::string>(failing + 1, all.end()), c.rollback);
        EXPECT_EQ(items("Main"), std::vector<std::string>{"_sched_a shown"});
        EXPECT_TRUE(items("Staging").empty());
        EXPECT_FALSE(obs.input("_sched_b"));
        // Taking A off air leaves Main empty, so the next case starts from the same state.
        ASSERT_TRUE(run(a, nullptr).ok());  // a clean Main for the next case
    }
}

// Both programs use "_sched_news", so the old input is replaced before the copy fails and the
// previous program cannot come back.
TEST_F(SwitcherTest, FailureAfterReplacingASharedInputReportsThePreviousOffAir) {
    auto first = makeProgram("p1", "Morning news", "news");
    auto second = makeProgram("p2", "Evening news", "news");
    ASSERT_TRUE(run(nullptr, first).ok());
    obs.addFault(Fault{"DuplicateSceneItem", nullptr, FaultAction::Fail, 702, "boom", 0ms, 1});
    bool previousOffAir = false;
    auto result = run(first, second, &previousOffAir);
    ASSERT_FALSE(result.ok());
    EXPECT_TRUE(previousOffAir);
    EXPECT_TRUE(items("Main").empty());
    EXPECT_EQ(logs.count({"Previous program is off air: it shared the new program's input name",
                          "program=Morning news"}),
              1u);

    // A failure before anything was replaced leaves the previous program where it was.
    ASSERT_TRUE(run(nullptr, first).ok());
    obs.addFault(Fault{"GetInputKindList", nullptr, FaultAction::Fail, 702, "boom", 0ms, 1});
    // previousOffAir is still true from the first half, so the check below shows the switcher sets
    // it back to false when the failure comes before any replacement.
    ASSERT_FALSE(run(first, second, &previousOffAir).ok());
    EXPECT_FALSE(previousOffAir);
    EXPECT_EQ(items("Main"), std::vector<std::string>{"_sched_news shown"});
}

TEST_F(SwitcherTest, UserTransformIsAppliedOverTheStretch) {
    // The user transform sets positionX only; every other field must keep the stretch values.
    auto placed = makeProgram("p-t", "Placed", "placed", "ffmpeg_source", "/a.mp4", nullptr,
                              {{"positionX", 100}});
    ASSERT_TRUE(run(nullptr, placed).ok());
    const json t = obs.sceneItems("Main").at(0).transform;
    EXPECT_EQ(t["positionX"], 100);
    EXPECT_EQ(t["boundsType"], "OBS_BOUNDS_STRETCH");
    EXPECT_EQ(t["alignment"], 5);
    EXPECT_EQ(t["boundsWidth"], 1920);
    // The last transform sent is complete: all nineteen fields.
    auto reqs = obs.requests();
    auto last = std::find_if(reqs.rbegin(), reqs.rend(),
                             [](const auto& r) { return r.type == "SetSceneItemTransform"; });
    ASSERT_NE(last, reqs.rend());
    // Nineteen is the full field count encoded by toJson, so the final transform sent replaces
    // every field rather than a subset.
    EXPECT_EQ(last->data["sceneItemTransform"].size(), 19u);
}

TEST_F(SwitcherTest, BadUserTransformFallsBackToTheStretch) {
    auto bad = makeProgram("p-t", "Bad", "bad", "ffmpeg_source", "/a.mp4", nullptr,
                           {{"positionX", "left"}});
    // "left" cannot decode into a number field, so both the staging and the on-air item fall back
    // to the plain stretch and each logs its own message.
    ASSERT_TRUE(run(nullptr, bad).ok());
    const json t = obs.sceneItems("Main").at(0).transform;
    EXPECT_EQ(t["positionX"], 0);
    EXPECT_EQ(t["boundsType"], "OBS_BOUNDS_STRETCH");
    EXPECT_EQ(logs.count({"Failed to apply transform to temp scene item, using defaults.",
                          "scene=Staging"}),
              1u);
    EXPECT_EQ(
        logs.count({"Failed to apply transform to main scene item, using defaults.", "scene=Main"}),
        1u);
}

TEST_F(SwitcherTest, EmptySettingsAreLeftOutOfCreateInput) {
    // Empty defaults plus an empty address for a kind that ignores addresses leave no settings at
    // all, so CreateInput is sent without an inputSettings key.
    obs.setDefaultSettings("color_source_v3", json::object());
    auto color = makeProgram("p-c", "Colour", "color", "color_source_v3", "");
    ASSERT_TRUE(run(nullptr, color).ok());
    auto reqs = obs.requests();
    auto create = std::find_if(reqs.begin(), reqs.end(),
                               [](const auto& r) { return r.type == "CreateInput"; });
    ASSERT_NE(create, reqs.end());
    EXPECT_FALSE(create->data.contains("inputSettings"));
}

TEST_F(SwitcherTest, FailedExistenceCheckIsOnlyAWarning) {
    // The one failing GetInputSettings is the check for an existing "_sched_a"; the switch logs a
    // warning and still puts A on air.
    obs.addFault(
        Fault{"GetInputSettings", nullptr, FaultAction::Fail, 500, "output running", 0ms, 1});
    ASSERT_TRUE(run(nullptr, a).ok());
    EXPECT_EQ(logs.count({"Failed to remove existing input, will attempt to continue",
                          "inputName=_sched_a"}),
              1u);
    EXPECT_EQ(items("Main"), std::vector<std::string>{"_sched_a shown"});
}

}  // namespace
}  // namespace trevanik::obsclient::switcher
