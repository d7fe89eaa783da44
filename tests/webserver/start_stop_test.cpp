// The web server and the media source together, stopped with work in flight: a WebRTC peer bound
// to the capture devices' tracks and the feed watching them. Every thread they started ends.
#include <gtest/gtest.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>

#include "backend/eventbus/events.h"
#include "backend/mediasource/mediasource.h"
#include "sorvane/pkg/driver/camera/camera.h"
#include "sorvane/pkg/driver/microphone/microphone.h"
#include "sorvane/tasks.h"
#include "tests/support/log_capture/log_capture.h"
#include "tests/support/threads/thread_count.h"
#include "tests/support/webrtc_peers/peer_process.h"
#include "tests/webserver/support.h"

namespace trevanik {
namespace {

using namespace std::chrono_literals;
namespace ev = eventbus;
using testing::PeerKind;
using testing::PeerProcess;
using testing::ThreadCount;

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

// Starts both services over the synthetic devices, has an aiortc peer play the tracks through
// "/whep/", and stops the services while the peer still receives.
void startAndStopWithAPeerPlaying(sorvane::driver::Manager& registry) {
    webserver::testing::TestServer s;
    testing::LogCapture log(logger::Level::Error);
    config::Config config;
    config.MediaSource.VideoDeviceIdentifier = "Synthetic Camera";
    config.MediaSource.AudioDeviceIdentifier = "Synthetic Microphone";
    mediasource::Options options;
    options.startDelay = 10ms;
    options.feed.devices = &registry;
    auto manager =
        mediasource::Manager::New(Context::background(), log.log, config, *s.bus, options);
    std::thread run([&] { manager->Run(); });

    ev::Publish(*s.bus, ev::OBSVirtualCamStarted{GoTime::now()});
    ASSERT_TRUE(log.waitFor("Published MediaSourceReady event"));
    PeerProcess peer({PeerKind::Aiortc, s.base + "/whep/"});
    auto answered = peer.next("answered", 30s);
    ASSERT_TRUE(answered);
    ASSERT_EQ((*answered)["status"], 201) << answered->dump();
    ASSERT_TRUE(peer.next("first-frame", 30s));

    manager->Stop();
    run.join();
    s.stop();
    EXPECT_FALSE(log.contains("did not end in time"));
    EXPECT_FALSE(s.logs->contains("did not end in time"));
}

TEST(StartAndStop, WithAPeerPlayingEveryThreadEnds) {
    ::setenv("TREVANIK_SYNTHETIC_DEVICES", "1", 1);
    sorvane::driver::Manager registry;
    sorvane::driver::camera::Initialize(registry);
    sorvane::driver::microphone::Initialize(registry);
    // Process-wide pieces made on first use (the audio layer's context) belong to the base.
    startAndStopWithAPeerPlaying(registry);
    ASSERT_TRUE(sorvane::WaitForTasks(10s).empty());
    const int base = ThreadCount();
    const std::string baseNames = threadNames();

    startAndStopWithAPeerPlaying(registry);
    EXPECT_TRUE(sorvane::WaitForTasks(10s).empty());
    EXPECT_EQ(sorvane::RunningTasks(), 0);
    EXPECT_EQ(ThreadCount(), base) << threadNames() << "\nbefore: " << baseNames;
}

}  // namespace
}  // namespace trevanik
