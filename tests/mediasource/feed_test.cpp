#include "backend/mediasource/internal/feed/feed.h"

#include <gtest/gtest.h>

#include <latch>

#include "sorvane/tasks.h"
#include "tests/mediasource/support.h"
#include "tests/support/fake_capture/fake_binding.h"
#include "tests/support/log_capture/log_capture.h"

namespace trevanik::mediasource::testing {
namespace {

using feed::Feed;
using sorvane::MediaDeviceInfo;
using sorvane::MediaDeviceType;

TEST(DecodeDeviceLabel, Table) {
    const std::pair<const char*, const char*> cases[] = {
        {"", "Unknown Device"},
        {"4142", "AB"},
        {"4d69632031", "Mic 1"},
        {"4D69", "Mi"},
        {"414", "414"},
        {"41zz", "41zz"},
        {"0102", "0102"},
        {"7f41", "7f41"},
        {"Studio Cam", "Studio Cam"},
        {"20", " "},
    };
    for (auto [label, want] : cases) EXPECT_EQ(feed::decodeDeviceLabel(label), want) << label;
}

TEST(FindDevice, MatchesIdLabelOrDecodedLabelOfTheKind) {
    std::vector<MediaDeviceInfo> devices = {
        {"id-cam", MediaDeviceType::VideoInput, "Studio Cam", "camera"},
        {"id-blank", MediaDeviceType::VideoInput, "", "camera"},
        {"id-mic", MediaDeviceType::AudioInput, "4d69632031", "microphone"},
    };
    struct Case {
        const char* identifier;
        MediaDeviceType kind;
        const char* want;  // DeviceID, or nullptr for no match
    };
    const Case cases[] = {
        {"Studio Cam", MediaDeviceType::VideoInput, "id-cam"},
        {"id-cam", MediaDeviceType::VideoInput, "id-cam"},
        {"studio cam", MediaDeviceType::VideoInput, nullptr},
        {"Studio Cam", MediaDeviceType::AudioInput, nullptr},
        {"Unknown Device", MediaDeviceType::VideoInput, "id-blank"},
        {"4d69632031", MediaDeviceType::AudioInput, "id-mic"},
        {"Mic 1", MediaDeviceType::AudioInput, "id-mic"},
        {"", MediaDeviceType::VideoInput, nullptr},
    };
    for (const auto& c : cases) {
        auto d = feed::findDevice(c.identifier, c.kind, devices);
        if (c.want) {
            ASSERT_TRUE(d) << c.identifier;
            EXPECT_EQ(d->DeviceID, c.want) << c.identifier;
        } else {
            EXPECT_FALSE(d) << c.identifier;
        }
    }
}

TEST(Feed, AcquiresTheConfiguredDevicesAndReleasesThem) {
    Rig rig;
    trevanik::testing::LogCapture log;
    auto f = Feed::New(rig.cfg, rig.selector, log.log, rig.options);
    auto ok = f->Acquire(Context::background());
    ASSERT_TRUE(ok.ok()) << ok.error().text();
    EXPECT_EQ(f->GetVideoDeviceName(), "Studio Cam");
    EXPECT_EQ(f->GetAudioDeviceName(), "Mic 1");
    ASSERT_TRUE(f->GetVideoTrack());
    ASSERT_TRUE(f->GetAudioTrack());
    EXPECT_EQ(rig.cam->LastRecordProps().Width, 640);
    EXPECT_EQ(rig.camDriver->Status(), sorvane::driver::StateRunning);
    EXPECT_EQ(log.count({"Found audio device", "Mic 1"}), 1u) << log.text();

    EXPECT_TRUE(f->Release(1s).ok());
    EXPECT_TRUE(rig.devicesClosed());
    EXPECT_FALSE(f->GetVideoTrack());
    EXPECT_EQ(f->GetVideoDeviceName(), "");
    EXPECT_TRUE(f->Release(1s).ok());  // a second release finds nothing to do
}

TEST(Feed, AcquisitionErrors) {
    struct Case {
        const char* name;
        std::string video, audio;
        std::function<void(Rig&)> setUp;
        std::string want;
    };
    const Case cases[] = {
        {"nothing configured", "", "", {}, "no devices configured"},
        {"neither found",
         "studio cam",
         "Mic\t2",
         {},
         "device discovery failed: video device \"studio cam\" not found; audio device "
         "\"Mic\\t2\" not found"},
        {"three failed captures", "Studio Cam", "", [](Rig& r) { r.cam->failRecord = true; },
         "GetUserMedia failed after 3 attempts: failed to open device: fake record failure"},
        {"audio fails after video opened", "Studio Cam", "Mic 1",
         [](Rig& r) { r.mic->failRecord = true; },
         "GetUserMedia failed after 3 attempts: miniaudio: fake record failure"},
    };
    for (const auto& c : cases) {
        Rig rig;
        if (c.setUp) c.setUp(rig);
        rig.cfg.VideoDeviceIdentifier = c.video;
        rig.cfg.AudioDeviceIdentifier = c.audio;
        trevanik::testing::LogCapture log;
        auto threads = ThreadCount();
        auto f = Feed::New(rig.cfg, rig.selector, log.log, rig.options);
        auto r = f->Acquire(Context::background());
        ASSERT_FALSE(r.ok()) << c.name;
        EXPECT_EQ(r.error().text(), c.want) << c.name;
        // A failed acquisition leaves nothing open and nothing running.
        EXPECT_TRUE(rig.devicesClosed()) << c.name;
        EXPECT_EQ(rig.cam->opens, rig.cam->closes) << c.name;
        EXPECT_TRUE(pollUntil([&] { return ThreadCount() <= threads; })) << c.name;
        f->StartMonitoring([](const std::string&) { ADD_FAILURE() << "no monitoring expected"; });
        EXPECT_EQ(ThreadCount(), threads) << c.name;
    }
}

TEST(Feed, RetriesAndSucceedsOnTheThirdAttempt) {
    Rig rig;
    rig.cfg.AudioDeviceIdentifier = "";
    rig.cam->failRecords = 2;
    trevanik::testing::LogCapture log;
    auto f = Feed::New(rig.cfg, rig.selector, log.log, rig.options);
    auto r = f->Acquire(Context::background());
    ASSERT_TRUE(r.ok()) << r.error().text();
    EXPECT_EQ(log.count("GetUserMedia failed"), 2u);
    EXPECT_TRUE(log.contains("GetUserMedia succeeded attempt=3"));
    EXPECT_FALSE(f->GetAudioTrack());
    EXPECT_EQ(f->GetAudioDeviceName(), "");
    (void)f->Release(1s);
}

TEST(Feed, StopBetweenAttemptsAbortsTheAcquisition) {
    Rig rig;
    rig.cam->failRecord = true;
    rig.options.retryWait = 10s;
    trevanik::testing::LogCapture log;
    auto parent = Context::background();
    auto f = Feed::New(rig.cfg, rig.selector, log.log, rig.options);
    std::thread stopper([&] {
        log.waitFor("GetUserMedia failed");
        parent->cancel();
    });
    auto r = f->Acquire(parent);
    stopper.join();
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(r.error().text(), "acquisition aborted after 1 attempts: context canceled");
    EXPECT_TRUE(rig.devicesClosed());
}

// A feed acquired over the rig and monitored; `reason` receives its total-failure report.
struct Monitored {
    Monitored(Rig& rig, trevanik::testing::LogCapture& log)
        : feed(Feed::New(rig.cfg, rig.selector, log.log, rig.options)) {
        acquired = feed->Acquire(Context::background()).ok();
        feed->StartMonitoring([this](const std::string& r) {
            reason = r;
            reported.count_down();
        });
    }
    std::shared_ptr<Feed> feed;
    bool acquired = false;
    std::latch reported{1};
    std::string reason;
};

TEST(Feed, FrozenTracksFailOneByOneUntilTheWholeFeedHasFailed) {
    Rig rig;
    // The microphone's checks must keep succeeding while the camera's frozen window passes, also
    // when a busy machine holds its samples back for a good part of a second.
    rig.options.healthTimeout = 2s;
    trevanik::testing::LogCapture log;
    Monitored m(rig, log);
    ASSERT_TRUE(m.acquired);
    auto& f = m.feed;
    ASSERT_TRUE(log.waitFor("Starting track monitor", 2));
    EXPECT_FALSE(log.contains("Track failure detected"));
    auto video = f->GetVideoTrack();
    ASSERT_TRUE(video);
    rig.cam->SetStalled(true);
    ASSERT_TRUE(timePassesUntil(
        rig.clock, [&] { return log.contains("Continuing with degraded service"); },
        "the camera's failure"));
    EXPECT_TRUE(log.contains("reason=video device frozen: no data for ")) << log.text();
    // The failed track is withdrawn and closed: a bind on it fails at once instead of waiting.
    EXPECT_FALSE(f->GetVideoTrack());
    EXPECT_TRUE(f->GetAudioTrack());
    EXPECT_EQ(rig.camDriver->Status(), sorvane::driver::StateClosed);
    fake_capture::FakeBinding late("late", {fake_capture::VP8Params()}, 1);
    EXPECT_FALSE(video->Bind(late));
    EXPECT_TRUE(video->Unbind(late).ok());

    rig.mic->SetStalled(true);
    ASSERT_TRUE(timePassesUntil(
        rig.clock, [&] { return m.reported.try_wait(); }, "the report of the total failure"));
    EXPECT_TRUE(m.reason.starts_with("audio device frozen: no data for ")) << m.reason;
    EXPECT_TRUE(log.contains("Total feed failure: all configured tracks have failed."));
    EXPECT_TRUE(f->Release(1s).ok());
    EXPECT_TRUE(rig.devicesClosed());
}

// A device that opens but never delivers is declared failed once the frozen window, counted from
// the start of monitoring, has passed; its health checks never pile up readers waiting for it.
TEST(Feed, DeviceThatNeverDeliversFails) {
    Rig rig;
    rig.cfg.AudioDeviceIdentifier = "";
    trevanik::testing::LogCapture log;
    auto f = Feed::New(rig.cfg, rig.selector, log.log, rig.options);
    ASSERT_TRUE(f->Acquire(Context::background()).ok());
    rig.cam->SetStalled(true);
    auto threads = ThreadCount();
    std::latch reported(1);
    std::string reason;
    f->StartMonitoring([&](const std::string& r) {
        reason = r;
        reported.count_down();
    });
    // The monitor looks at the clock as it starts and after every check.
    ASSERT_TRUE(pollUntil([&] { return rig.clock.reads() > 30; }, trevanik::testing::kPollLimit,
                          "thirty health checks"));
    EXPECT_LE(ThreadCount(), threads + 3);  // the monitor, the failure handler, one reader
    EXPECT_FALSE(reported.try_wait()) << "failed within its frozen window: " << reason;
    rig.clock.advance(rig.options.frozenAfter + 1ms);
    ASSERT_TRUE(pollUntil([&] { return reported.try_wait(); }, trevanik::testing::kPollLimit,
                          "the failure report"));
    EXPECT_EQ(reason, "video device frozen: no data for 10.001s");
    (void)f->Release(1s);
}

// The owner of the feed's threads stops them without a release: the monitor and the failure
// handler end, and a health check waiting on a device that never delivers ends with its track
// closed, so that the stop names nothing and every thread is gone.
TEST(Feed, StoppingItsTaskGroupEndsEveryThreadOfTheFeed) {
    Rig rig;
    rig.cfg.AudioDeviceIdentifier = "";
    trevanik::testing::LogCapture log;
    auto f = Feed::New(rig.cfg, rig.selector, log.log, rig.options);
    ASSERT_TRUE(f->Acquire(Context::background()).ok());
    rig.cam->SetStalled(true);
    const int threads = ThreadCount();
    f->StartMonitoring([](const std::string&) {});
    // The monitor, the failure handler and a reader stuck on the silent device.
    ASSERT_TRUE(pollUntil([&] { return rig.tasks.running() == 3; }, trevanik::testing::kPollLimit,
                          "the monitor, the failure handler and a stuck reader running"));
    EXPECT_TRUE(rig.tasks.stop(10s).empty());
    EXPECT_EQ(rig.tasks.running(), 0u);
    EXPECT_TRUE(trevanik::testing::ThreadCountReturnsTo(threads));
    EXPECT_TRUE(log.contains("Stopping track monitor"));
    (void)f->Release(1s);
}

TEST(Feed, TrackEndsAreFailuresUnlessTheyAreEndOfStream) {
    Rig rig;
    rig.cfg.AudioDeviceIdentifier = "";
    rig.options.healthPeriod = 10s;  // only end notifications here
    trevanik::testing::LogCapture log;
    Monitored m(rig, log);
    ASSERT_TRUE(m.acquired);
    auto& f = m.feed;
    ASSERT_TRUE(log.waitFor("Starting track monitor"));
    // A peer whose writes fail ends the track with that error.
    auto track = f->GetVideoTrack();
    fake_capture::FakeBinding peer("peer", {fake_capture::VP8Params()}, 1);
    ASSERT_TRUE(track->Bind(peer));
    peer.FailWrites("broken pipe");
    m.reported.wait();
    EXPECT_EQ(m.reason, "video track ended: broken pipe");
    EXPECT_TRUE(log.contains("Track OnEnded fired unexpectedly"));
    (void)track->Unbind(peer);
    (void)f->Release(1s);

    // End-of-stream (the device closed on its own) is logged and not a failure.
    Rig rig2;
    rig2.cfg.AudioDeviceIdentifier = "";
    rig2.options.healthPeriod = 10s;
    trevanik::testing::LogCapture log2;
    auto g = Feed::New(rig2.cfg, rig2.selector, log2.log, rig2.options);
    ASSERT_TRUE(g->Acquire(Context::background()).ok());
    g->StartMonitoring([](const std::string&) { ADD_FAILURE() << "end-of-stream is no failure"; });
    ASSERT_TRUE(log2.waitFor("Starting track monitor"));
    (void)rig2.cam->Close();  // the device goes away under the track
    auto reader =
        std::dynamic_pointer_cast<sorvane::VideoTrack>(g->GetVideoTrack())->NewReader(false);
    EXPECT_TRUE(sorvane::isEof(reader->Read().err));
    ASSERT_TRUE(log2.waitFor("Track OnEnded fired unexpectedly"));
    EXPECT_TRUE(g->GetVideoTrack());
    (void)g->Release(1s);
    EXPECT_FALSE(log2.contains("Track failure detected"));
}

}  // namespace
}  // namespace trevanik::mediasource::testing
