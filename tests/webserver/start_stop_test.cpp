// Every service of the program, assembled and shut down in order as the program does it, stopped
// with work in flight: a WebRTC peer playing the capture devices' tracks through "/whep/", the
// feed watching them, a source preview running with the stand-in segmenter, the OBS client
// connected to the fake OBS with the scheduler's program on air, and the scheduler watching its
// file. Every thread they started ends.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "backend/eventbus/events.h"
#include "backend/mediasource/mediasource.h"
#include "backend/obsclient/obsclient.h"
#include "backend/scheduler/scheduler.h"
#include "base/go_json.h"
#include "base/gotime.h"
#include "main/app.h"
#include "sorvane/pkg/driver/camera/camera.h"
#include "sorvane/pkg/driver/microphone/microphone.h"
#include "sorvane/tasks.h"
#include "tests/support/fake_obs/fake_obs.h"
#include "tests/support/log_capture/log_capture.h"
#include "tests/support/threads/thread_count.h"
#include "tests/support/webrtc_peers/peer_process.h"
#include "tests/webserver/support.h"

namespace trevanik {
namespace {

using namespace std::chrono_literals;
using testing::PeerKind;
using testing::PeerProcess;
using testing::ThreadCount;
using webserver::testing::WsClient;

// The names of this process's threads, for a failure's message.
std::string threadNames() {
    std::string names;
    for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
        std::ifstream comm(task.path() / "comm");
        std::string name;
        std::getline(comm, name);
        names += name + "; ";
    }
    return names;
}

// What the browser and the peer do while the program runs; they stay until it has shut down.
struct Visitors {
    std::optional<PeerProcess> peer;
    std::unique_ptr<WsClient> browser;
};

// Once every service is busy, returns: the program then shuts down as when its window closes.
void bringWorkInFlight(const webserver::WebServer& server, const fake_obs::FakeObsServer& obs,
                       const testing::LogCapture& log, Visitors& visitors) {
    const unsigned short port = server.listeningPort(10s);
    ASSERT_NE(port, 0);
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    // The OBS client finds the virtual camera on, and the media source acquires the devices.
    ASSERT_TRUE(obs.waitForIdentified(1, 30s));
    ASSERT_TRUE(log.waitFor("Published MediaSourceReady event", 1, 30s));
    visitors.peer.emplace(testing::PeerOptions{PeerKind::Aiortc, base + "/whep/"});
    auto answered = visitors.peer->next("answered", 30s);
    ASSERT_TRUE(answered);
    ASSERT_EQ((*answered)["status"], 201) << answered->dump();
    ASSERT_TRUE(visitors.peer->next("first-frame", 30s));

    visitors.browser = WsClient::connect(port);
    ASSERT_NE(visitors.browser, nullptr);
    visitors.browser->send(
        R"({"action":"startPreview","payload":{"inputKind":"ffmpeg_source","uri":"fake://ready"}})");
    // Broadcasts (the program change) may come first.
    const std::string ready =
        R"({"action":"previewReady","payload":{"hlsUrl":"/hls/preview-1/playlist.m3u8"}})";
    std::optional<std::string> message;
    do {
        message = visitors.browser->next(30s);
    } while (message && *message != ready && message->find("previewError") == std::string::npos);
    ASSERT_EQ(message, ready);

    ASSERT_TRUE(log.waitFor("Watching schedule file for changes", 1, 30s));
    ASSERT_TRUE(log.waitFor("Published OBSProgramChanged event", 1, 30s));
}

// One program on air from an hour ago to an hour from now.
std::string scheduleOnAirNow() {
    const GoTime now = GoTime::now();
    OrderedJson program = {
        {"id", "p-1"},
        {"title", "On air"},
        {"enabled", true},
        {"source", {{"name", "clip"}, {"inputKind", "ffmpeg_source"}, {"uri", "/media/clip.mp4"}}},
        {"timing",
         {{"start", formatRFC3339Nano(now.add(-1h))}, {"end", formatRFC3339Nano(now.add(1h))}}}};
    return OrderedJson{{"version", "1.0"}, {"schedule", OrderedJson::array({program})}}.dump();
}

// Runs the four services through the program's own start and shutdown sequence once.
void runTheProgramOnce(sorvane::driver::Manager& registry) {
    testing::TempDir dir;
    fake_obs::FakeObsServer obs;
    obs.addScene("Main");
    obs.addScene("Staging");
    obs.setVirtualCamActive(true);
    testing::LogCapture log(logger::Level::Error);
    auto bus = eventbus::EventBus::New([](Stream, std::string_view) {});
    ContextPtr root = Context::background();

    config::Config config;
    config.MediaSource.VideoDeviceIdentifier = "Synthetic Camera";
    config.MediaSource.AudioDeviceIdentifier = "Synthetic Microphone";
    config.WebServer.Port = "0";
    config.WebServer.HlsPath = (dir / "hls").string();
    config.OBS.Host = "127.0.0.1";
    config.OBS.Port = obs.port();
    config.OBS.ScheduleScene = "Main";
    config.OBS.ScheduleSceneAux = "Staging";
    config.Paths.Schedule = (dir / "schedule.json").string();
    std::ofstream(config.Paths.Schedule) << scheduleOnAirNow();
    mediasource::Options media;
    media.startDelay = 10ms;
    media.feed.devices = &registry;

    auto server = webserver::WebServer::New(root, log.log, config.WebServer, *bus,
                                            webserver::FileTree::fromEntries({{"index.html", "x"}}),
                                            webserver::testing::fastOptions());
    std::vector<main::Service> services;
    services.push_back(
        main::serviceOf("mediasource", "Stopping media source manager...",
                        mediasource::Manager::New(root, log.log, config, *bus, media)));
    services.push_back(main::serviceOf("webserver", "Stopping web server...", server));
    services.push_back(main::serviceOf("obsclient", "Stopping OBS client...",
                                       obsclient::OBSClient::New(root, log.log, config.OBS, *bus)));
    services.push_back(main::serviceOf(
        "scheduler", "Stopping scheduler...",
        scheduler::Scheduler::New(root, log.log, config.Paths, config.Scheduler, *bus)));

    Visitors visitors;
    main::App::Parts parts{
        root, log.log, log.log->WithModule("main"), bus, std::move(services), [&] {
            bringWorkInFlight(*server, obs, log, visitors);
        }};
    parts.waitForCaptureTasks = sorvane::WaitForTasks;
    {
        main::App app(std::move(parts));
        app.Run();
    }
    EXPECT_FALSE(log.contains("did not end in time"));
    EXPECT_FALSE(log.contains("did not stop in time"));
}

TEST(StartAndStop, WithEveryServiceBusyEveryThreadEnds) {
    ::setenv("TREVANIK_SYNTHETIC_DEVICES", "1", 1);
    sorvane::driver::Manager registry;
    sorvane::driver::camera::Initialize(registry);
    sorvane::driver::microphone::Initialize(registry);
    // Process-wide pieces made on first use (the audio layer's context) belong to the base.
    runTheProgramOnce(registry);
    ASSERT_TRUE(sorvane::WaitForTasks(10s).empty());
    const int base = ThreadCount();
    const std::string baseNames = threadNames();

    runTheProgramOnce(registry);
    EXPECT_TRUE(sorvane::WaitForTasks(10s).empty());
    EXPECT_EQ(sorvane::RunningTasks(), 0);
    EXPECT_TRUE(trevanik::testing::ThreadCountReturnsTo(base))
        << threadNames() << "\nbefore: " << baseNames;
}

}  // namespace
}  // namespace trevanik
