/*
 * Exercises the media source Manager, which answers virtual camera start and stop events on the
 * event bus by acquiring a feed over the Rig's fake devices and publishing media records. Recorder
 * subscribes to the four media events and keeps each as a string, in order of arrival. Running
 * builds a bus, a config and a manager with a short start delay, and runs Manager::Run on a thread
 * of its own; its destructor stops and joins that thread. Tests drive the manager with start() and
 * stop(), poll its state() and the recorded events, then check device status and thread counts.
 */
#include "backend/mediasource/mediasource.h"

#include <gtest/gtest.h>

#include <latch>
#include <mutex>
#include <thread>

#include "backend/eventbus/eventbus.h"
#include "backend/mediasource/track_proxy.h"
#include "tests/mediasource/support.h"
#include "tests/support/fake_capture/fake_binding.h"
#include "tests/support/log_capture/log_capture.h"

namespace trevanik::mediasource::testing {
namespace {

namespace ev = eventbus;

TEST(Quality, ProfilesByExactName) {
    struct Case {
        std::string quality;
        int w, h, bitrate, channels, rate;
    };
    // Only the four exact lowercase names pick a profile; "High", "4k" and the empty string all
    // fall back to low: 640x480, 500000 bit/s, one channel at 16000 Hz.
    const Case cases[] = {
        {"low", 640, 480, 500000, 1, 16000},     {"medium", 1280, 720, 2000000, 2, 48000},
        {"high", 1920, 1080, 4000000, 2, 48000}, {"ultra", 3840, 2160, 8000000, 2, 48000},
        {"High", 640, 480, 500000, 1, 16000},    {"4k", 640, 480, 500000, 1, 16000},
        {"", 640, 480, 500000, 1, 16000},
    };
    for (const auto& c : cases) {
        config::MediaSourceConfig cfg;
        cfg.Quality = c.quality;
        applyQualityProfile(cfg);
        EXPECT_EQ(cfg.VideoWidth, c.w) << c.quality;
        EXPECT_EQ(cfg.VideoHeight, c.h) << c.quality;
        EXPECT_EQ(cfg.VideoBitrate, c.bitrate) << c.quality;
        EXPECT_EQ(cfg.AudioChannels, c.channels) << c.quality;
        EXPECT_EQ(cfg.AudioSampleRate, c.rate) << c.quality;
    }
    EXPECT_EQ(StateName(State::Releasing), "Releasing");
    // A value outside the named states is printed with its number, so 7 gives UnknownState(7).
    EXPECT_EQ(StateName(static_cast<State>(7)), "UnknownState(7)");
}

// Every media record published on the bus, in order.
class Recorder {
  public:
    // Each subscription's unsubscribe function is kept so the destructor can detach all four
    // handlers; the ready handler also stores its event so tests can inspect the offered tracks
    // and names.
    explicit Recorder(ev::EventBus& bus) {
        keep(
            ev::Subscribe<ev::MediaSourceReady>(bus, "Test", [this](const ev::MediaSourceReady& e) {
                add("ready");
                // add takes mu_ itself, so the event is stored under a second lock rather than
                // around add; holding the non-recursive mutex across add would deadlock.
                std::lock_guard lock(mu_);
                ready_ = e;
            }));
        keep(ev::Subscribe<ev::MediaSourceStopped>(
            bus, "Test", [this](const ev::MediaSourceStopped& e) { add("stopped:" + e.Reason); }));
        keep(ev::Subscribe<ev::MediaSourceLost>(
            bus, "Test", [this](const ev::MediaSourceLost& e) { add("lost:" + e.Reason); }));
        keep(ev::Subscribe<ev::MediaAcquireFailed>(
            bus, "Test", [this](const ev::MediaAcquireFailed& e) { add("failed:" + e.Reason); }));
    }
    // Detaches every handler that captured this before the recorder's members are destroyed.
    ~Recorder() {
        for (auto& u : unsubscribe_) u();
    }
    std::vector<std::string> records() {
        std::lock_guard lock(mu_);
        return records_;
    }
    // At least n records, not exactly n: tests compare the whole list afterwards.
    bool waitFor(std::size_t n) {
        return pollUntil([&] { return records().size() >= n; });
    }
    ev::MediaSourceReady ready() {
        std::lock_guard lock(mu_);
        return ready_;
    }

  private:
    void keep(Result<ev::UnsubscribeFunc> r) { unsubscribe_.push_back(std::move(r).value()); }
    void add(std::string r) {
        std::lock_guard lock(mu_);
        records_.push_back(std::move(r));
    }
    // Guards records_ and ready_, which the bus handlers write while the test thread polls them.
    std::mutex mu_;
    std::vector<std::string> records_;
    ev::MediaSourceReady ready_;
    std::vector<ev::UnsubscribeFunc> unsubscribe_;
};

// A manager over the rig's devices with short periods, running on a thread of its own.
struct Running {
    // Only the device identifiers are copied from the rig; "medium" is the quality New turns into
    // derived sizes, and adjust runs last so a test can override any default, the feed options
    // included.
    explicit Running(Rig& rig, std::function<void(Options&)> adjust = {})
        : bus(ev::EventBus::New([](Stream, std::string_view) {})), recorder(*bus) {
        config.MediaSource.VideoDeviceIdentifier = rig.cfg.VideoDeviceIdentifier;
        config.MediaSource.AudioDeviceIdentifier = rig.cfg.AudioDeviceIdentifier;
        config.MediaSource.Quality = "medium";
        Options options;
        options.startDelay = 30ms;
        options.releaseTimeout = 1s;
        options.feed = rig.options;
        options.codecSelector = rig.selector;
        if (adjust) adjust(options);
        manager = Manager::New(Context::background(), log.log, config, *bus, options);
        // Run blocks here until Stop; the destructor stops and joins, so a test that joins this
        // thread itself must leave a joinable one in its place.
        thread = std::thread([this] { manager->Run(); });
    }
    ~Running() {
        manager->Stop();
        thread.join();
    }
    void start() { ev::Publish(*bus, ev::OBSVirtualCamStarted{GoTime::now()}); }
    void stop() { ev::Publish(*bus, ev::OBSVirtualCamStopped{GoTime::now()}); }
    bool waitState(State s) {
        return pollUntil([&] { return manager->state() == s; });
    }

    // Declared first, so the log exists when New receives it and is destroyed only after the
    // manager.
    trevanik::testing::LogCapture log;
    config::Config config;
    std::shared_ptr<ev::EventBus> bus;
    Recorder recorder;
    std::shared_ptr<Manager> manager;
    std::thread thread;
};

using Records = std::vector<std::string>;

TEST(Manager, StartOffersTheTracksAndStopReleasesThem) {
    Rig rig;
    Running m(rig);
    // New writes the medium profile into the config it is given, so the width is already 1280
    // before any start.
    EXPECT_EQ(m.config.MediaSource.VideoWidth, 1280);  // derived fields filled in by New
    m.start();
    ASSERT_TRUE(m.recorder.waitFor(1));
    ASSERT_TRUE(m.waitState(State::Active));
    auto ready = m.recorder.ready();
    ASSERT_TRUE(ready.VideoTrack && ready.AudioTrack);
    EXPECT_EQ(ready.VideoDeviceName, "Studio Cam");
    EXPECT_EQ(ready.AudioDeviceName, "Mic 1");
    EXPECT_EQ(ready.CodecSelector, rig.selector);
    EXPECT_EQ(rig.cam->LastRecordProps().Width, 640);  // the fake camera's own size
    // The proxy binds the capture track but cannot close it.
    auto proxy = std::dynamic_pointer_cast<TrackProxy>(ready.VideoTrack);
    ASSERT_TRUE(proxy);
    // Close on the proxy reports success, yet the camera keeps running, as the driver status below
    // shows.
    EXPECT_TRUE(proxy->Close().ok());
    proxy->OnEnded([](const sorvane::Error&) { ADD_FAILURE() << "handler must be ignored"; });
    EXPECT_EQ(rig.camDriver->Status(), sorvane::driver::StateRunning);
    fake_capture::FakeBinding peer("peer", {fake_capture::VP8Params()}, 1);
    ASSERT_TRUE(proxy->Bind(peer));
    // Two units reaching the peer show that data flows from the capture track through the proxy.
    EXPECT_TRUE(peer.WaitForUnits(2));
    EXPECT_TRUE(proxy->Unbind(peer).ok());

    m.stop();
    ASSERT_TRUE(m.recorder.waitFor(2));
    ASSERT_TRUE(m.waitState(State::Inactive));
    EXPECT_EQ(m.recorder.records(), (Records{"ready", "stopped:state transition to releasing"}));
    EXPECT_TRUE(rig.devicesClosed());
    EXPECT_TRUE(m.log.contains("Release requested"));
}

TEST(Manager, FailedAcquisitionAndRetryAtTheNextStart) {
    Rig rig;
    rig.cfg.VideoDeviceIdentifier = "";
    rig.cfg.AudioDeviceIdentifier = "";
    Running m(rig);
    m.start();
    ASSERT_TRUE(m.recorder.waitFor(1));
    // With no devices configured the acquisition fails at once; the second start retries from
    // Failed and fails the same way, giving two identical records.
    ASSERT_TRUE(m.waitState(State::Failed));
    m.start();
    ASSERT_TRUE(m.recorder.waitFor(2));
    EXPECT_EQ(m.recorder.records(),
              (Records{"failed:feed acquisition failed: no devices configured",
                       "failed:feed acquisition failed: no devices configured"}));
    // A stop after a failure goes back to Inactive and publishes nothing: no feed was held.
    m.stop();
    ASSERT_TRUE(m.waitState(State::Inactive));
    EXPECT_EQ(m.recorder.records().size(), 2u);
}

TEST(Manager, StopDuringTheStartDelayCancelsTheAcquisition) {
    Rig rig;
    // A 150 ms delay lets the stop arrive before any device is opened, which the zero open count
    // confirms.
    Running m(rig, [](Options& o) { o.startDelay = 150ms; });
    m.start();
    m.stop();
    EXPECT_TRUE(m.log.waitFor("Virtual camera stopped while waiting to acquire device"));
    EXPECT_EQ(m.manager->state(), State::Inactive);
    EXPECT_EQ(rig.cam->opens, 0);
    EXPECT_TRUE(m.recorder.records().empty());
}

TEST(Manager, ReleaseRequestedDuringAcquisitionIsCarriedOut) {
    Rig rig;
    rig.cam->failRecords = 2;  // the acquisition takes two retry waits
    Running m(rig, [](Options& o) { o.feed.retryWait = 100ms; });
    m.start();
    ASSERT_TRUE(m.log.waitFor("GetUserMedia failed"));
    // The stop lands between retries; it is still carried out, leaving a single stopped record, no
    // ready and closed devices.
    m.stop();
    ASSERT_TRUE(m.recorder.waitFor(1));
    ASSERT_TRUE(m.waitState(State::Inactive));
    EXPECT_EQ(m.recorder.records(), (Records{"stopped:state transition to releasing"}));
    EXPECT_TRUE(rig.devicesClosed());
    // At least one record call shows the acquisition had begun before the stop.
    EXPECT_GE(rig.cam->records, 1);
}

TEST(Manager, AcquisitionRequestedDuringReleaseIsCarriedOutAfterIt) {
    Rig rig;
    Running m(rig);
    m.start();
    ASSERT_TRUE(m.waitState(State::Active));
    // A slow close holds the manager in Releasing long enough for the next start to arrive there.
    rig.cam->closeDelayMs = 300;  // the release takes a while
    m.stop();
    ASSERT_TRUE(m.waitState(State::Releasing));
    m.start();
    ASSERT_TRUE(m.log.waitFor("Acquisition requested while releasing"));
    // Closes finish at once from here, so the release ends and the queued acquisition runs, giving
    // a second ready.
    rig.cam->closeDelayMs = 0;
    ASSERT_TRUE(m.recorder.waitFor(3));
    ASSERT_TRUE(m.waitState(State::Active));
    EXPECT_EQ(m.recorder.records(),
              (Records{"ready", "stopped:state transition to releasing", "ready"}));

    // A stop that follows such a request while still releasing cancels it again.
    rig.cam->closeDelayMs = 300;
    m.stop();
    ASSERT_TRUE(m.waitState(State::Releasing));
    m.start();
    ASSERT_TRUE(m.log.waitFor("Acquisition requested while releasing", 2));
    // This stop cancels the start queued during the release: the fourth record is the stop, and no
    // ready follows.
    m.stop();
    ASSERT_TRUE(m.recorder.waitFor(4));
    ASSERT_TRUE(m.waitState(State::Inactive));
    EXPECT_EQ(m.recorder.records().size(), 4u);
    // Nothing more happens within 100 ms, well past the start delay.
    EXPECT_TRUE(trevanik::testing::holdsThroughout(
        100ms,
        [&] { return m.manager->state() == State::Inactive && m.recorder.records().size() == 4u; },
        "an inactive manager with four records"));
}

TEST(Manager, TotalFailureIsLostThenStopped) {
    Rig rig;
    rig.cfg.AudioDeviceIdentifier = "";
    Running m(rig);
    m.start();
    ASSERT_TRUE(m.waitState(State::Active));
    rig.cam->SetStalled(true);
    // The manual clock moves a second per poll until the rig's ten-second frozen window passes;
    // the records then go ready, lost, stopped.
    ASSERT_TRUE(timePassesUntil(
        rig.clock, [&] { return m.recorder.records().size() >= 3; }, "the loss and the stop"));
    ASSERT_TRUE(m.waitState(State::Inactive));
    auto records = m.recorder.records();
    EXPECT_EQ(records[0], "ready");
    EXPECT_TRUE(records[1].starts_with("lost:video device frozen: no data for ")) << records[1];
    EXPECT_EQ(records[2], "stopped:state transition to releasing");
    EXPECT_TRUE(rig.devicesClosed());
}

TEST(Manager, LateFailureOfAReleasedFeedIsIgnored) {
    Rig rig;
    rig.cfg.AudioDeviceIdentifier = "";
    std::latch hold(1);
    std::atomic<int> reports{0};
    Running m(rig, [&](Options& o) {
        // Holds the first feed's total-failure report until a second feed is active; reports
        // counts every call that reaches the hook.
        o.feed.beforeTotalFailureReport = [&] {
            if (reports++ == 0) hold.wait();  // the first feed's report arrives late
        };
    });
    m.start();
    ASSERT_TRUE(m.waitState(State::Active));
    rig.cam->SetStalled(true);
    // A count of one means the first report has reached the hook and is now blocked.
    ASSERT_TRUE(timePassesUntil(
        rig.clock, [&] { return reports == 1; }, "the first feed's report"));
    m.stop();
    ASSERT_TRUE(m.waitState(State::Inactive));
    // Unstalled, the camera keeps the second feed healthy.
    rig.cam->SetStalled(false);
    m.start();
    ASSERT_TRUE(m.recorder.waitFor(3));
    ASSERT_TRUE(m.waitState(State::Active));
    // The late report now reaches a manager holding a different feed; it must stay Active and
    // publish no lost record.
    hold.count_down();
    ASSERT_TRUE(m.log.waitFor("Ignoring the failure of a feed that is no longer held"));
    EXPECT_EQ(m.manager->state(), State::Active);
    EXPECT_EQ(m.recorder.records(),
              (Records{"ready", "stopped:state transition to releasing", "ready"}));
}

// A stop while a start waits out its delay, or while the feed monitors the devices, leaves no
// thread of the manager or its feed behind once Run has returned.
TEST(Manager, StopLeavesNoThreadBehind) {
    // With active false, a one-hour start delay makes the stop land while the start is still
    // waiting.
    for (bool active : {false, true}) {
        SCOPED_TRACE(active ? "monitoring" : "waiting out the start delay");
        Rig rig;
        // Counted before the manager exists, so every thread it or its feed starts must be gone by
        // the end.
        const int base = trevanik::testing::BaseThreadCount();
        auto m = std::make_unique<Running>(rig, [&](Options& o) {
            if (!active) o.startDelay = 1h;
        });
        m->start();
        if (active) {
            ASSERT_TRUE(m->waitState(State::Active));
        } else {
            ASSERT_TRUE(m->log.waitFor("Event received: OBSVirtualCamStarted"));
        }
        m->manager->Stop();
        // The test joins here to check threads before destruction; the dummy thread is put back
        // because ~Running joins again, and joining a non-joinable std::thread throws.
        m->thread.join();
        m->thread = std::thread([] {});
        m.reset();
        EXPECT_TRUE(trevanik::testing::ThreadCountReturnsTo(base));
        EXPECT_EQ(rig.tasks.running(), 0u);
    }
}

TEST(Manager, ShutdownReleasesAfterUnsubscribing) {
    Rig rig;
    auto m = std::make_unique<Running>(rig);
    m->start();
    ASSERT_TRUE(m->waitState(State::Active));
    m->manager->Stop();
    // The repeated Stop is logged only once, as the count below checks.
    m->manager->Stop();
    m->thread.join();
    // A shutdown names its own reason, unlike the state transition release.
    EXPECT_EQ(m->recorder.records(), (Records{"ready", "stopped:manager shutdown"}));
    EXPECT_EQ(m->log.count("Requesting to stop MediaSource Manager service."), 1u);
    EXPECT_TRUE(rig.devicesClosed());
    // The event is published, but the manager is no longer subscribed, so the camera's record
    // count stays at one.
    m->start();  // no longer subscribed: nothing happens
    EXPECT_EQ(rig.cam->records, 1);
    // A joinable thread again, for ~Running to join.
    m->thread = std::thread([] {});
}

}  // namespace
}  // namespace trevanik::mediasource::testing
