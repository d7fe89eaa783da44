// trevanik against a real OBS Studio, end to end. run_obs_e2e.sh runs this program inside a
// private network namespace; it starts OBS Studio and trevanik itself, checks through its own
// obs-websocket connection what is on air, and exits 0 only when every step passed.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <filesystem>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "base/console.h"
#include "base/gotime.h"
#include "tests/e2e/console_client.h"
#include "tests/e2e/on_air.h"
#include "tests/e2e/rig.h"

namespace trevanik::e2e {
namespace {

using namespace std::chrono_literals;
using SteadyClock = std::chrono::steady_clock;

constexpr const char* kObsPassword = "e2e-obs-password";
constexpr const char* kPrefix = "e2e_sched_";
constexpr int kWebPort = 18080;
constexpr int kWrongPasswordWebPort = 18081;
constexpr const char* kWebUser = "operator";
constexpr const char* kWebPassword = "e2e-console-password";
constexpr const char* kMain = "trevanik";
constexpr const char* kWrongPassword = "trevanik-wrong-password";
constexpr const char* kOperatorScene = "E2E Operator Program";
constexpr const char* kOperatorLogo = "My logo";
constexpr const char* kElsewhere = "E2E Elsewhere";
constexpr const char* kForeignItems = "Removing items that trevanik did not create from its scene";

// Colour sources take their colour as 0xAABBGGRR.
constexpr std::uint32_t kBlue = 0xFFFF0000;
constexpr std::uint32_t kGreen = 0xFF00FF00;
constexpr std::uint32_t kRed = 0xFF0000FF;
constexpr std::uint32_t kWhite = 0xFFFFFFFF;

void say(const std::string& line) {
    writeConsoleLine(Stream::Out, "[e2e] " + line);
}

Duration seconds(int s) {
    return std::chrono::seconds(s);
}

// Where a steady-clock reading of this process falls for an instant of the wall clock.
SteadyClock::time_point steadyAt(const GoTime& instant) {
    return SteadyClock::now() + sub(instant, GoTime::now());
}

int eventIndex(const std::vector<RecordedEvent>& events, const std::string& type,
               const nlohmann::json& fields) {
    for (std::size_t i = 0; i < events.size(); ++i) {
        if (events[i].type != type) continue;
        bool all = std::all_of(fields.items().begin(), fields.items().end(), [&](const auto& kv) {
            return events[i].data.value(kv.key(), nlohmann::json()) == kv.value();
        });
        if (all) return static_cast<int>(i);
    }
    return -1;
}

class Scenario {
  public:
    Scenario(std::filesystem::path trevanik, std::filesystem::path out)
        : rig_(std::move(trevanik), std::move(out), kObsPassword) {}

    int run();

  private:
    struct Step {
        const char* name;
        Status (Scenario::*run)();
        bool fatal;  // later steps cannot run without it
    };

    Status prepareObs();
    Status startTrevanik();
    Status scenesSetUp();
    Status colourProgramOnAir();
    Status mediaProgramFollows();
    Status defaultSourceWhenNothingScheduled();
    Status wrongPasswordRetried();
    Status commitThroughConsole();
    Status obsRestarted();
    Status virtualCameraQuiet();
    Status nestedInOperatorScene();
    Status sameNameReplacements();
    Status unsupportedKindLoggedOnce();
    Status trevanikStops();

    OnAirExpectation expectationOf(const ScheduledProgram& p) const;
    nlohmann::json stretchedTransform() const;
    Status waitOnAir(const ScheduledProgram& p, std::chrono::milliseconds limit);
    Status screenshotShows(const std::string& file, Rgb colour);
    Status writeSchedule(const std::vector<ScheduledProgram>& programs);
    std::vector<std::string> mainLog() const { return readLines(rig_.out() / "trevanik.log"); }
    void reportLogTail() const;
    std::size_t mainLogCount(const std::string& text) const {
        return linesWith(mainLog(), {text}).size();
    }

    Rig rig_;
    Scenes scenes_{"E2E On Air", "E2E Staging"};
    int canvasWidth_ = 0;
    int canvasHeight_ = 0;
    std::filesystem::path mediaFile_;
    std::vector<std::int64_t> leftoverItems_;
    TrevanikSettings settings_;
    Process* trevanik_ = nullptr;
    ScheduledProgram colour_;
    ScheduledProgram media_;
    ScheduledProgram committed_;
    ScheduledProgram reused_;  // the committed program's source name in a program of its own
    ScheduledProgram clip_;    // replaced by programs of its source name
    const ScheduledProgram* expectedOnAir_ = nullptr;  // what a reconnection must put on air again
    std::string obsVersion_;
    int statusRequests_ = 0;
};

int Scenario::run() {
    const Step steps[] = {
        {"OBS Studio runs with two prepared scenes", &Scenario::prepareObs, true},
        {"trevanik starts", &Scenario::startTrevanik, true},
        {"both scenes exist and are cleared after connecting, the operator's items named",
         &Scenario::scenesSetUp, true},
        {"a colour program scheduled now is on air", &Scenario::colourProgramOnAir, false},
        {"at its end the media program replaces it", &Scenario::mediaProgramFollows, false},
        {"with nothing scheduled the default source is on air",
         &Scenario::defaultSourceWhenNothingScheduled, false},
        {"a wrong password is reported and retried", &Scenario::wrongPasswordRetried, false},
        {"a commit through the console goes on air within 2 s", &Scenario::commitThroughConsole,
         false},
        {"after OBS restarts trevanik sets up again", &Scenario::obsRestarted, false},
        {"the missing virtual camera causes no piling errors", &Scenario::virtualCameraQuiet,
         false},
        // These two log a failed switch, so they come after the check for ERROR lines above.
        {"nested in the operator's program scene, the on-air scene shows each program and the "
         "operator's sources stay",
         &Scenario::nestedInOperatorScene, false},
        {"a program replaced by one of its source name with a new id and another file goes on "
         "air within 5 s without an ERROR line, three times, the on-air scene not rendered and "
         "rendered",
         &Scenario::sameNameReplacements, false},
        {"a web page program that this OBS cannot show is logged once for its whole slot",
         &Scenario::unsupportedKindLoggedOnce, false},
        {"trevanik stops on an interrupt", &Scenario::trevanikStops, false},
    };
    int failed = 0;
    auto begin = SteadyClock::now();
    for (const Step& step : steps) {
        if (trevanik_ && step.run != &Scenario::trevanikStops && !trevanik_->running()) {
            say(fmt::format("FAIL: trevanik ended early with code {}; see trevanik.log",
                            testing::shellCode(trevanik_->waitExit(0ms))));
            reportLogTail();
            return 1;
        }
        auto stepBegin = SteadyClock::now();
        Status st = (this->*step.run)();
        double took = std::chrono::duration<double>(SteadyClock::now() - stepBegin).count();
        if (st) {
            say(fmt::format("PASS ({:.1f} s): {}", took, step.name));
            continue;
        }
        ++failed;
        say(fmt::format("FAIL ({:.1f} s): {}: {}", took, step.name, st.error().text()));
        reportLogTail();
        if (step.fatal) break;
    }
    double total = std::chrono::duration<double>(SteadyClock::now() - begin).count();
    say(fmt::format("{} in {:.1f} s; logs and screenshots in {}",
                    failed ? fmt::format("{} step(s) failed", failed) : "all steps passed", total,
                    rig_.out().string()));
    return failed ? 1 : 0;
}

// The output folder is emptied by the next run, so a failure carries what trevanik was doing
// into the test's own output.
void Scenario::reportLogTail() const {
    constexpr std::size_t kLines = 30;
    std::vector<std::string> lines;
    for (const auto& line : mainLog()) {
        if (line.find("[eventbus]") == std::string::npos) lines.push_back(line);
    }
    std::size_t from = lines.size() > kLines ? lines.size() - kLines : 0;
    say("the last lines of trevanik.log:");
    for (std::size_t i = from; i < lines.size(); ++i) say("  | " + lines[i]);
}

OnAirExpectation Scenario::expectationOf(const ScheduledProgram& p) const {
    OnAirExpectation e{kPrefix + p.sourceName, p.inputKind, p.inputSettings, nlohmann::json()};
    // The switcher stretches every item over the canvas, then lays the program's keys over it.
    e.transform = stretchedTransform();
    if (p.transform.is_object()) {
        for (const auto& [key, value] : p.transform.items()) e.transform[key] = value;
    }
    if (p.inputKind == "ffmpeg_source") {
        e.settings["local_file"] = p.uri;
        e.settings["is_local_file"] = true;
    }
    return e;
}

nlohmann::json Scenario::stretchedTransform() const {
    return {{"alignment", 5},
            {"boundsType", "OBS_BOUNDS_STRETCH"},
            {"boundsWidth", canvasWidth_},
            {"boundsHeight", canvasHeight_},
            {"positionX", 0},
            {"positionY", 0}};
}

Status Scenario::waitOnAir(const ScheduledProgram& p, std::chrono::milliseconds limit) {
    OnAirExpectation expected = expectationOf(p);
    return waitUntil(limit, "\"" + p.title + "\" on air",
                     [&] { return onAirIs(rig_.obs(), scenes_, expected); });
}

Status Scenario::screenshotShows(const std::string& file, Rgb colour) {
    // A new item can take a frame or two to reach the rendered picture.
    return waitUntil(3s, "screenshot " + file, [&]() -> Status {
        auto png = saveScreenshot(rig_.obs(), scenes_.onAir, rig_.out() / file);
        if (!png) return png.error();
        return pictureShows(*png, 0.5, 0.5, colour);
    });
}

// Rewritten in place: trevanik's watcher reloads it.
Status Scenario::writeSchedule(const std::vector<ScheduledProgram>& programs) {
    return writeTextFile(rig_.trevanikDir(kMain) / "schedule.json",
                         scheduleDocument(programs).dump(2));
}

Status Scenario::prepareObs() {
    if (auto st = rig_.startDisplay(); !st) return st;
    auto media = rig_.makeMediaFile();
    if (!media) return media.error();
    mediaFile_ = *media;
    if (auto st = rig_.startObs(); !st) return st;
    ObsProbe& obs = rig_.obs();
    auto version = obs.request("GetVersion");
    if (!version) return version.error();
    obsVersion_ = version->value("obsVersion", "");
    auto video = obs.request("GetVideoSettings");
    if (!video) return video.error();
    canvasWidth_ = video->value("baseWidth", 0);
    canvasHeight_ = video->value("baseHeight", 0);
    say(fmt::format("OBS Studio {} with a {}x{} canvas", obsVersion_, canvasWidth_, canvasHeight_));

    // Left over from an operator and from an earlier run; the setup must clear them all.
    const std::pair<const std::string*, std::string> leftovers[] = {
        {&scenes_.onAir, "operator card"},
        {&scenes_.onAir, std::string(kPrefix) + "earlier-run"},
        {&scenes_.staging, "staging leftover"},
    };
    for (const auto& scene : {scenes_.onAir, scenes_.staging}) {
        if (auto r = obs.request("CreateScene", {{"sceneName", scene}}); !r) return r.error();
    }
    for (const auto& [scene, name] : leftovers) {
        auto item = obs.request("CreateInput", {{"sceneName", *scene},
                                                {"inputName", name},
                                                {"inputKind", "color_source_v3"},
                                                {"inputSettings", {{"color", kRed}}},
                                                {"sceneItemEnabled", true}});
        if (!item) return item.error();
        leftoverItems_.push_back(item->value("sceneItemId", std::int64_t{0}));
    }
    // The operator's program output is the on-air scene, so screenshots show what viewers see.
    auto current = obs.request("SetCurrentProgramScene", {{"sceneName", scenes_.onAir}});
    return current ? Status::success() : Status(current.error());
}

Status Scenario::startTrevanik() {
    GoTime now = GoTime::now();
    colour_ = {"blue-card-1",
               "Blue card",
               "blue-card",
               "color_source_v3",
               "",
               // A card in the upper left quarter.
               {{"color", kBlue}, {"width", canvasWidth_ / 2}, {"height", canvasHeight_ / 2}},
               {{"positionX", canvasWidth_ / 8},
                {"positionY", canvasHeight_ / 8},
                {"boundsWidth", canvasWidth_ / 2},
                {"boundsHeight", canvasHeight_ / 2}},
               now.add(-seconds(60)),
               now.add(std::chrono::minutes(10))};
    media_ = {"bars-1",
              "Test bars",
              "bars",
              "ffmpeg_source",
              mediaFile_.string(),
              {{"looping", true}},
              nullptr,
              now.add(std::chrono::minutes(10)),
              now.add(std::chrono::minutes(20))};
    settings_.obsPassword = kObsPassword;
    settings_.onAirScene = scenes_.onAir;
    settings_.stagingScene = scenes_.staging;
    settings_.prefix = kPrefix;
    settings_.webPort = kWebPort;
    settings_.webUser = kWebUser;
    settings_.webPassword = kWebPassword;
    settings_.defaultSource = {"",         "",
                               "fallback", "color_source_v3",
                               "",         {{"color", kGreen}, {"width", 64}, {"height", 64}}};
    auto schedule = scheduleDocument({colour_, media_});
    auto t = rig_.startTrevanik(kMain, settings_, &schedule);
    if (!t) return t.error();
    trevanik_ = *t;
    return Status::success();
}

Status Scenario::scenesSetUp() {
    auto setUp = waitUntil(20s, "scene setup", [&]() -> Status {
        if (mainLogCount("Successfully connected to OBS.") == 0) return Error("not connected");
        if (mainLogCount("Scene setup completed.") == 0) return Error("setup not completed");
        auto names = rig_.obs().sceneNames();
        if (!names) return names.error();
        for (const auto& scene : {scenes_.onAir, scenes_.staging}) {
            if (std::find(names->begin(), names->end(), scene) == names->end()) {
                return Error("no scene " + scene);
            }
            auto items = rig_.obs().sceneItems(scene);
            if (!items) return items.error();
            for (const auto& item : *items) {
                if (std::count(leftoverItems_.begin(), leftoverItems_.end(), item.id)) {
                    return Error(fmt::format("{} still holds {}", scene, item.sourceName));
                }
            }
        }
        return Status::success();
    });
    if (!setUp) return setUp;
    // The operator's items are named, one line per scene; the earlier run's item is not.
    auto warned = linesWith(mainLog(), {"WARN", kForeignItems});
    const std::string expected[] = {
        fmt::format("scene={} items=[\"operator card\"]", scenes_.onAir),
        fmt::format("scene={} items=[\"staging leftover\"]", scenes_.staging),
    };
    for (const auto& text : expected) {
        if (linesWith(warned, {text}).size() != 1) {
            return Error(
                fmt::format("no warning with {} among {} warning(s)", text, warned.size()));
        }
    }
    if (warned.size() != 2) return Error(fmt::format("{} warnings, expected 2", warned.size()));
    // OBS drops an input with its last scene item: the operator's card is gone.
    auto card = rig_.obs().inputExists("operator card");
    if (!card) return card.error();
    return *card ? Status(Error("the operator card's input still exists")) : Status::success();
}

Status Scenario::colourProgramOnAir() {
    if (auto st = waitOnAir(colour_, 10s); !st) return st;
    expectedOnAir_ = &colour_;
    // Inside the card, and outside it where the scene is empty (transparent black). OBS lays
    // out a changed item at its next frame, so the picture may lag the answers a frame or two.
    return waitUntil(3s, "screenshot on_air_colour.png", [&]() -> Status {
        auto png = saveScreenshot(rig_.obs(), scenes_.onAir, rig_.out() / "on_air_colour.png");
        if (!png) return png.error();
        if (auto st = pictureShows(*png, 0.375, 0.375, {0, 0, 255}); !st) return st;
        return pictureShows(*png, 0.9, 0.9, {0, 0, 0});
    });
}

Status Scenario::mediaProgramFollows() {
    // The tick at the colour program's end switches.
    GoTime now = GoTime::now();
    colour_.end = now.add(seconds(4));
    media_.start = colour_.end;
    media_.end = media_.start.add(seconds(6));
    auto since = SteadyClock::now();
    auto colourEnds = steadyAt(colour_.end);
    if (auto st = writeSchedule({colour_, media_}); !st) return st;

    // Make before break, seen in OBS's own state: the on-air scene, sampled back to back from
    // just before the colour program's end, always shows the colour program, the media program
    // or both, until only the media program is left. (OBS sends each event from a pool of
    // threads, so the order in which events arrive says nothing about the order of the changes.)
    std::string mediaInput = kPrefix + media_.sourceName;
    std::string colourInput = kPrefix + colour_.sourceName;
    std::string blank;  // the items of a sample that showed neither program
    SteadyClock::time_point switchedAt;
    std::this_thread::sleep_until(colourEnds - 300ms);
    auto switched = waitUntil(
        10s, "the media program alone on the on-air scene",
        [&]() -> Status {
            auto items = rig_.obs().sceneItems(scenes_.onAir);
            if (!items) return items.error();
            auto shown = [&](const std::string& name) {
                return std::any_of(items->begin(), items->end(), [&](const SceneItem& item) {
                    return item.sourceName == name && item.enabled;
                });
            };
            const bool colourShown = shown(colourInput);
            const bool mediaShown = shown(mediaInput);
            if (!colourShown && !mediaShown) {
                for (const auto& item : *items) {
                    blank += fmt::format("{}{}{}", blank.empty() ? "" : ", ", item.sourceName,
                                         item.enabled ? "" : " (hidden)");
                }
                if (blank.empty()) blank = "nothing";
                return Status::success();
            }
            if (colourShown) return Error("the colour program is still shown");
            switchedAt = SteadyClock::now();
            return Status::success();
        },
        0ms);
    if (!switched) return switched;
    if (!blank.empty()) {
        return Error("midway through the switch the on-air scene showed neither program: " + blank);
    }
    if (switchedAt > colourEnds + 3s) {
        return Error(
            fmt::format("the media program went on air {:.1f} s after the colour "
                        "program's end",
                        std::chrono::duration<double>(switchedAt - colourEnds).count()));
    }
    if (auto st = waitOnAir(media_, 10s); !st) return st;
    expectedOnAir_ = &media_;

    // Every step reached OBS: created hidden in staging, copied on air, shown, the staging item
    // and the colour program's item and input removed. OBS destroys an input whose last item
    // went on a thread of its own, so "InputRemoved" can come after the answers that showed the
    // switch done: the events are awaited, not read once.
    std::vector<RecordedEvent> events;
    int staged = -1;
    auto reported = waitUntil(3s, "OBS's events of the switch", [&]() -> Status {
        events = rig_.obs().eventsSince(since);
        staged = eventIndex(events, "SceneItemCreated",
                            {{"sceneName", scenes_.staging}, {"sourceName", mediaInput}});
        const int copied = eventIndex(events, "SceneItemCreated",
                                      {{"sceneName", scenes_.onAir}, {"sourceName", mediaInput}});
        if (staged < 0 || copied < 0) {
            return Error(
                fmt::format("OBS reported no creation of {} in staging and on air", mediaInput));
        }
        auto onAirId = events[copied].data.value("sceneItemId", std::int64_t{0});
        const std::pair<const char*, nlohmann::json> steps[] = {
            {"InputCreated", {{"inputName", mediaInput}}},
            {"SceneItemEnableStateChanged",
             {{"sceneName", scenes_.onAir}, {"sceneItemId", onAirId}, {"sceneItemEnabled", true}}},
            {"SceneItemRemoved", {{"sceneName", scenes_.onAir}, {"sourceName", colourInput}}},
            {"InputRemoved", {{"inputName", colourInput}}},
            {"SceneItemRemoved", {{"sceneName", scenes_.staging}, {"sourceName", mediaInput}}},
        };
        for (const auto& [type, fields] : steps) {
            if (eventIndex(events, type, fields) < 0) {
                return Error(fmt::format("no {} {}", type, fields.dump()));
            }
        }
        return Status::success();
    });
    if (!reported) return reported;
    // An event arrives after its change, so one that arrived early proves an early change.
    if (events[staged].at < colourEnds - 100ms) {
        return Error("the media program was put on air before the colour program's end");
    }
    return waitUntil(5s, "a moving picture", [&]() -> Status {
        auto png = saveScreenshot(rig_.obs(), scenes_.onAir, rig_.out() / "on_air_media.png");
        if (!png) return png.error();
        return pictureIsBusy(*png);
    });
}

Status Scenario::defaultSourceWhenNothingScheduled() {
    ScheduledProgram fallback = settings_.defaultSource;
    fallback.title = "Default Source";
    auto mediaEnds = steadyAt(media_.end);
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(mediaEnds - SteadyClock::now());
    if (auto st = waitOnAir(fallback, std::max(left, 0ms) + 3s); !st) return st;
    if (SteadyClock::now() < mediaEnds) {
        return Error("the default source went on air while the media program was scheduled");
    }
    settings_.defaultSource.title = fallback.title;
    expectedOnAir_ = &settings_.defaultSource;
    // OBS lets a removed media input go once its decoder has stopped, on a thread of its own
    // that a busy machine can hold back.
    auto gone = waitUntil(10s, "the media program's input removed", [&]() -> Status {
        auto exists = rig_.obs().inputExists(kPrefix + media_.sourceName);
        if (!exists) return exists.error();
        return *exists ? Status(Error("it still exists")) : Status::success();
    });
    if (!gone) return gone;
    return screenshotShows("on_air_default.png", {0, 255, 0});
}

Status Scenario::wrongPasswordRetried() {
    TrevanikSettings wrong = settings_;
    wrong.obsPassword = "not-the-password";
    wrong.webPort = kWrongPasswordWebPort;
    auto empty = scheduleDocument({});
    auto t = rig_.startTrevanik(kWrongPassword, wrong, &empty);
    if (!t) return t.error();
    Process* process = *t;
    auto log = rig_.out() / (std::string(kWrongPassword) + ".log");
    // Two failed attempts, each naming the cause, show the retry.
    Status st = waitUntil(15s, "two failed attempts", [&]() -> Status {
        if (!process->running()) return Status::success();
        auto failures = linesWith(readLines(log), {"WARN", "Connection attempt failed."});
        auto named = linesWith(failures, {"Authentication failed"});
        if (failures.size() < 2 || named.size() != failures.size()) {
            return Error(fmt::format("{} failed attempts, {} naming the authentication failure",
                                     failures.size(), named.size()));
        }
        return Status::success();
    });
    if (!process->running()) {
        return Error(fmt::format("trevanik with a wrong password ended with code {}",
                                 testing::shellCode(process->waitExit(0ms))));
    }
    if (!st) return st;
    if (int code = testing::shellCode(process->stop(SIGINT, 10s)); code != 0) {
        return Error(fmt::format("trevanik with a wrong password exited with code {}", code));
    }
    // It never got in, so what is on air is untouched.
    return onAirIs(rig_.obs(), scenes_, expectationOf(*expectedOnAir_));
}

Status Scenario::commitThroughConsole() {
    auto console = ConsoleClient::connect("127.0.0.1", kWebPort, kWebUser, kWebPassword, 5s);
    if (!console) return console.error();
    ConsoleClient& ws = **console;

    if (auto st = ws.send("getStatus", nlohmann::json::object()); !st) return st;
    ++statusRequests_;
    auto status = ws.waitFor("currentStatus", 5s);
    if (!status) return status.error();
    nlohmann::json wantStatus = {
        {"obsConnected", true}, {"obsVersion", obsVersion_}, {"virtualCamActive", false}};
    if (*status != wantStatus) return Error("currentStatus is " + status->dump());

    GoTime now = GoTime::now();
    committed_ = {"red-card-1",
                  "Red card",
                  "red-card",
                  "color_source_v3",
                  "",
                  {{"color", kRed}, {"width", 64}, {"height", 64}},
                  nullptr,
                  now.add(-seconds(1)),
                  now.add(std::chrono::minutes(10))};
    auto sent = SteadyClock::now();
    if (auto st = ws.send("commitSchedule", scheduleDocument({committed_})); !st) return st;
    auto reply = ws.waitFor("commitSuccess", 2s);
    if (!reply) return reply.error();
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(sent + 2s - SteadyClock::now());
    if (auto st = waitOnAir(committed_, std::max(left, 0ms)); !st) return st;
    expectedOnAir_ = &committed_;
    auto changed = ws.waitFor("obsProgramChanged", 2s);
    if (!changed) return changed.error();
    if (changed->value("/currentProgram/id"_json_pointer, "") != committed_.id ||
        changed->value("/previousProgram/id"_json_pointer, "") != "default-source") {
        return Error("obsProgramChanged is " + changed->dump());
    }
    return screenshotShows("on_air_committed.png", {255, 0, 0});
}

Status Scenario::obsRestarted() {
    std::size_t connections = mainLogCount("Successfully connected to OBS.");
    std::size_t drops = mainLogCount("Disconnecting from OBS");
    if (auto st = rig_.stopObs(); !st) return st;
    if (auto st = waitUntil(10s, "trevanik noticing OBS gone",
                            [&]() -> Status {
                                if (mainLogCount("Disconnecting from OBS") > drops) return {};
                                return Error("no \"Disconnecting from OBS\"");
                            });
        !st) {
        return st;
    }
    // A fresh scene collection: both scenes have to be made again.
    if (auto st = rig_.forgetObsScenes(); !st) return st;
    if (auto st = rig_.startObs(); !st) return st;
    if (!expectedOnAir_) return Error("nothing known to be on air before the restart");
    if (auto st = waitOnAir(*expectedOnAir_, 15s); !st) return st;
    if (mainLogCount("Successfully connected to OBS.") != connections + 1) {
        return Error("trevanik did not connect exactly once more");
    }
    if (mainLogCount("Required scene not found, creating it.") < 2) {
        return Error("trevanik did not create the missing scenes");
    }
    auto current = rig_.obs().request("SetCurrentProgramScene", {{"sceneName", scenes_.onAir}});
    if (!current) return current.error();
    Rgb colour = expectedOnAir_ == &committed_ ? Rgb{255, 0, 0} : Rgb{0, 255, 0};
    return screenshotShows("on_air_after_restart.png", colour);
}

Status Scenario::virtualCameraQuiet() {
    // A connection asks for the camera's state beside its first program switch, so the answer
    // can come after the switch that the earlier steps awaited.
    std::vector<std::string> log;
    std::size_t connections = 0;
    auto asked = waitUntil(5s, "one initial camera warning per connection", [&]() -> Status {
        log = mainLog();
        connections = linesWith(log, {"Successfully connected to OBS."}).size();
        auto initial = linesWith(log, {"Could not get initial virtual camera status"});
        if (initial.size() != connections) {
            return Error(fmt::format("{} initial camera warnings for {} connections",
                                     initial.size(), connections));
        }
        return Status::success();
    });
    if (!asked) return asked;
    auto notAvailable = linesWith(log, {"VirtualCam is not available"});
    if (notAvailable.size() > connections + statusRequests_) {
        return Error(
            fmt::format("{} lines about the missing camera for {} connections and {} "
                        "status requests",
                        notAvailable.size(), connections, statusRequests_));
    }
    if (!linesWith(log, {"Virtual camera is already active"}).empty()) {
        return Error("the missing camera was taken for a running one");
    }
    auto errors = linesWith(log, {"] ERROR ["});
    if (!errors.empty()) {
        return Error(fmt::format("{} ERROR lines, the first: {}", errors.size(), errors.front()));
    }
    return Status::success();
}

Status Scenario::nestedInOperatorScene() {
    // The operator's own program scene: trevanik's on-air scene as a nested scene, a logo of
    // the operator's above it in the upper left corner.
    ObsProbe& obs = rig_.obs();
    if (auto r = obs.request("CreateScene", {{"sceneName", kOperatorScene}}); !r) return r.error();
    if (auto r = obs.request("CreateSceneItem",
                             {{"sceneName", kOperatorScene}, {"sourceName", scenes_.onAir}});
        !r) {
        return r.error();
    }
    auto logo = obs.request("CreateInput",
                            {{"sceneName", kOperatorScene},
                             {"inputName", kOperatorLogo},
                             {"inputKind", "color_source_v3"},
                             {"inputSettings", {{"color", kWhite}, {"width", 64}, {"height", 64}}},
                             {"sceneItemEnabled", true}});
    if (!logo) return logo.error();
    if (auto r = obs.request("SetCurrentProgramScene", {{"sceneName", kOperatorScene}}); !r) {
        return r.error();
    }

    // The program that follows has the source name of the one on air.
    GoTime now = GoTime::now();
    reused_ = committed_;
    reused_.id = "red-card-2";
    reused_.title = "Red card again";
    reused_.inputSettings["width"] = 96;  // tells it apart on air
    reused_.start = now.add(-seconds(1));
    reused_.end = now.add(std::chrono::minutes(10));
    if (auto st = writeSchedule({reused_}); !st) return st;
    if (auto st = waitOnAir(reused_, 5s); !st) return st;
    expectedOnAir_ = &reused_;

    auto items = obs.sceneItems(kOperatorScene);
    if (!items) return items.error();
    std::vector<std::string> names;
    for (const auto& item : *items) names.push_back(item.sourceName);
    if (names != std::vector<std::string>{scenes_.onAir, kOperatorLogo}) {
        return Error(fmt::format("the operator's scene holds {}", fmt::join(names, ", ")));
    }
    return waitUntil(3s, "screenshot operator_program.png", [&]() -> Status {
        auto png = saveScreenshot(obs, kOperatorScene, rig_.out() / "operator_program.png");
        if (!png) return png.error();
        if (auto st = pictureShows(*png, 0.5, 0.5, {255, 0, 0}); !st) return st;
        return pictureShows(*png, 0.04, 0.07, {255, 255, 255});
    });
}

// A program saved in the console's task dialog, or edited by hand with a new id, keeps its source
// name, and OBS frees a removed input's name only once nothing holds the input: in a scene it
// does not render, not before its items are removed one by one.
Status Scenario::sameNameReplacements() {
    ObsProbe& obs = rig_.obs();
    std::filesystem::path otherFile = rig_.out() / "bars-copy.mp4";
    std::error_code ec;
    std::filesystem::copy_file(mediaFile_, otherFile,
                               std::filesystem::copy_options::overwrite_existing, ec);
    if (ec) return Error("failed to copy the media file: " + ec.message());
    if (auto r = obs.request("CreateScene", {{"sceneName", kElsewhere}}); !r) return r.error();
    auto program = [&](const std::string& scene) -> Status {
        auto r = obs.request("SetCurrentProgramScene", {{"sceneName", scene}});
        return r ? Status::success() : Status(r.error());
    };
    if (auto st = program(kElsewhere); !st) return st;
    const std::size_t errors = mainLogCount("] ERROR [");

    GoTime now = GoTime::now();
    clip_ = media_;  // a looping media file, under a source name of its own
    clip_.id = "clip-0";
    clip_.title = "Clip";
    clip_.sourceName = "clip";
    clip_.start = now.add(-seconds(1));
    clip_.end = now.add(std::chrono::minutes(10));
    if (auto st = writeSchedule({clip_}); !st) return st;
    if (auto st = waitOnAir(clip_, 5s); !st) return st;
    expectedOnAir_ = &clip_;
    for (int i = 1; i <= 3; ++i) {
        // The last one with the on-air scene rendered again, as the program scene.
        if (i == 3) {
            if (auto st = program(scenes_.onAir); !st) return st;
        }
        clip_.id = fmt::format("clip-{}", i);
        clip_.uri = (i % 2 ? otherFile : mediaFile_).string();
        auto written = SteadyClock::now();
        if (auto st = writeSchedule({clip_}); !st) return st;
        if (auto st = waitOnAir(clip_, 5s); !st) {
            return Error::wrap(fmt::format("replacement {}", i), st.error());
        }
        say(fmt::format("replacement {} on air after {:.2f} s", i,
                        std::chrono::duration<double>(SteadyClock::now() - written).count()));
    }
    if (std::size_t after = mainLogCount("] ERROR ["); after != errors) {
        return Error(fmt::format("{} ERROR lines", after - errors));
    }
    return Status::success();
}

Status Scenario::unsupportedKindLoggedOnce() {
    auto kinds = rig_.obs().request("GetInputKindList");
    if (!kinds) return kinds.error();
    auto list = kinds->value("inputKinds", nlohmann::json::array());
    if (std::find(list.begin(), list.end(), "browser_source") != list.end()) {
        return Error("this OBS Studio offers browser_source; the step needs one without it");
    }
    // The page is tried once a second for its whole slot; the program after it ends the wait.
    GoTime now = GoTime::now();
    ScheduledProgram page = {"web-page-1",          "Web page", "web-page", "browser_source",
                             "http://127.0.0.1:9/", nullptr,    nullptr,    now.add(-seconds(1)),
                             now.add(seconds(4))};
    ScheduledProgram after = {
        "green-card-1",    "Green card", "green-card",
        "color_source_v3", "",           {{"color", kGreen}, {"width", 64}, {"height", 64}},
        nullptr,           page.end,     page.end.add(std::chrono::minutes(10))};
    if (auto st = writeSchedule({page, after}); !st) return st;
    if (auto st = waitOnAir(after, 10s); !st) return st;

    auto log = mainLog();
    auto refused =
        linesWith(log, {"ERROR", "Input kind not supported by OBS", "requested=browser_source"});
    auto failed = linesWith(log, {"ERROR", "Program switch failed", "'Web page'"});
    if (refused.size() != 1 || failed.size() != 1) {
        return Error(
            fmt::format("{} lines refusing the kind and {} failed switches of the page "
                        "in its slot of 5 s, expected one each",
                        refused.size(), failed.size()));
    }
    return Status::success();
}

Status Scenario::trevanikStops() {
    if (int code = testing::shellCode(trevanik_->stop(SIGINT, 10s)); code != 0) {
        return Error(fmt::format("trevanik exited with code {}", code));
    }
    if (linesWith(mainLog(), {"Disconnecting from OBS", "client shutdown"}).empty()) {
        return Error("no \"Disconnecting from OBS\" with the reason \"client shutdown\"");
    }
    return Status::success();
}

}  // namespace
}  // namespace trevanik::e2e

int main(int argc, char** argv) {
    if (argc != 3) {
        std::fprintf(stderr, "usage: %s <trevanik> <output folder>\n", argv[0]);
        return 2;
    }
    trevanik::e2e::Scenario scenario(argv[1], argv[2]);
    return scenario.run();
}
