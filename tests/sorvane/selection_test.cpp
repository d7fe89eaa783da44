/*
 * Tests device discovery and selection over fake drivers registered in a driver::Manager.
 * EnumerateDevices lists them by kind, and selectBestDriver reads each matching driver's property
 * sets, scores them against the wish and returns the best driver with its merged constraints.
 * GetUserMedia opens one track per requested kind. The tests also check the log dump when nothing
 * fits, and that every driver opened for inspection or for a failed request ends closed.
 */
#include <gtest/gtest.h>

#include <map>
#include <mutex>

#include "sorvane/devices.h"
#include "tests/sorvane/log_capture.h"
#include "tests/support/fake_capture/fake_devices.h"
#include "tests/support/fake_capture/fake_encoders.h"

namespace sorvane {
namespace {

using fake_capture::FakeCamera;
using fake_capture::FakeMicrophone;

// Every set here is I420; only its size varies between cases.
prop::Media size(std::int64_t w, std::int64_t h) {
    prop::Media m;
    m.Width = w;
    m.Height = h;
    m.FrameFormat = frame::FormatI420;
    return m;
}

// Wraps the sets in a FakeCamera, leaving its second option empty.
std::shared_ptr<FakeCamera> camera(std::vector<prop::Media> props) {
    return std::make_shared<FakeCamera>(fake_capture::CameraOptions{std::move(props), {}});
}

using testing::LogCapture;

// Devices are matched by driver id. The camera must report VideoInput and the microphone
// AudioInput, each with its registered label, and an empty manager lists nothing.
TEST(EnumerateDevices, ListsRecordersWithTheirKind) {
    driver::Manager m;
    auto cam = fake_capture::RegisterDevice(m, camera({}), {"USB Cam", "camera", 0, ""});
    auto mic = fake_capture::RegisterDevice(m, std::make_shared<FakeMicrophone>(),
                                            {"0a0b", "microphone", 0.1f, "Line In"});
    auto devices = EnumerateDevices(m);
    ASSERT_EQ(devices.size(), 2u);
    for (const auto& d : devices) {
        if (d.DeviceID == cam->ID()) {
            EXPECT_EQ(d.Kind, MediaDeviceType::VideoInput);
            EXPECT_EQ(d.Label, "USB Cam");
            EXPECT_EQ(d.DeviceType, "camera");
        } else {
            EXPECT_EQ(d.DeviceID, mic->ID());
            EXPECT_EQ(d.Kind, MediaDeviceType::AudioInput);
            EXPECT_EQ(d.Label, "0a0b");
        }
    }
    EXPECT_TRUE(EnumerateDevices(driver::Manager()).empty());
}

TEST(SelectBestDriver, ChoosesByFitnessAndPriority) {
    struct Device {
        const char* label;
        const char* type;
        float priority;
        std::vector<prop::Media> props;
    };
    struct Case {
        const char* name;
        std::vector<Device> devices;
        std::int64_t wantW, wantH;  // wished size
        const char* wishDevice;     // label of the device whose id is wished, or nullptr
        const char* want;           // label chosen
        std::int64_t gotW;          // width of the selected set
    };
    // Worked scores for a 640x480 wish: 800x600 gives 160/800 + 120/600 = 0.4, beating 320x240 at
    // 1.0 and 1920x1080 at about 1.22. In the configured case the other camera would score 0 + 1
    // for its differing id, below the configured one's 1.22, yet the configured one must win. With
    // equal scores, the priority of 0.1 decides.
    const Case cases[] = {
        {"exact size wins",
         {{"a", "camera", 0, {size(1280, 720)}}, {"b", "camera", 0, {size(640, 480)}}},
         640,
         480,
         nullptr,
         "b",
         640},
        {"best set of one device",
         {{"a", "camera", 0, {size(1920, 1080), size(800, 600), size(320, 240)}}},
         640,
         480,
         nullptr,
         "a",
         800},
        {"priority breaks a tie",
         {{"plain", "camera", 0, {size(1280, 720)}},
          {"preferred", "camera", 0.1f, {size(1280, 720)}}},
         640,
         480,
         nullptr,
         "preferred",
         1280},
        {"screens are never chosen",
         {{"screen", "screen", 0, {size(640, 480)}}, {"cam", "camera", 0, {size(1920, 1080)}}},
         640,
         480,
         nullptr,
         "cam",
         1920},
        // The configured device is taken even when another device fits the size better by more
        // than the 1 that a differing id costs.
        {"configured device present",
         {{"configured", "camera", 0, {size(1920, 1080)}},
          {"other", "camera", 0, {size(640, 480)}}},
         640,
         480,
         "configured",
         "configured",
         1920},
        {"configured device absent",
         {{"other", "camera", 0, {size(640, 480)}}},
         640,
         480,
         "gone",
         "other",
         640},
    };
    for (const auto& c : cases) {
        driver::Manager m;
        std::map<std::string, std::string> labelOf;  // id -> label
        // When the wished label matches no device, the wish names an id no driver has, and the
        // only camera must still be chosen.
        std::string wishedId = c.wishDevice ? "no-such-id" : "";
        for (const auto& d : c.devices) {
            auto drv =
                fake_capture::RegisterDevice(m, camera(d.props), {d.label, d.type, d.priority, ""});
            labelOf[drv->ID()] = d.label;
            if (c.wishDevice && std::string(c.wishDevice) == d.label) wishedId = drv->ID();
        }
        MediaTrackConstraints wish;
        wish.Width = prop::Int(c.wantW);
        wish.Height = prop::Int(c.wantH);
        if (c.wishDevice) wish.DeviceID = prop::String(wishedId);
        // Keeps video recorders that are not of type screen, which the screens case depends on.
        auto filter = driver::FilterAnd(
            {driver::FilterVideoRecorder(), driver::FilterNot(driver::FilterDeviceType("screen"))});
        auto choice = selectBestDriver(m, filter, wish);
        ASSERT_TRUE(choice) << c.name << ": " << choice.error().text();
        EXPECT_EQ(labelOf[choice->driver->ID()], c.want) << c.name;
        EXPECT_EQ(choice->constraints.selectedMedia.Width, c.gotW) << c.name;
        // The selected set carries the chosen driver's id even when the wish named another.
        EXPECT_EQ(choice->constraints.selectedMedia.DeviceID, choice->driver->ID()) << c.name;
        // Reading the properties opened and closed every driver again.
        for (const auto& d : m.Query(driver::FilterAll())) {
            EXPECT_EQ(d->Status(), driver::StateClosed) << c.name;
        }
    }
}

// A camera that fails to open yields no sets. So the dump, logged as one Debug line, has nothing
// between its found-properties and constraints headings and ends with Not found.
TEST(SelectBestDriver, NothingFitsWritesTheDump) {
    LogCapture log;
    driver::Manager m;
    auto broken = camera({size(640, 480)});
    broken->failOpen = true;
    fake_capture::RegisterDevice(m, broken, {"broken", "camera", 0, ""});
    MediaTrackConstraints wish;
    wish.Width = prop::Int(640);
    auto choice = selectBestDriver(m, driver::FilterVideoRecorder(), wish);
    ASSERT_FALSE(choice);
    EXPECT_EQ(choice.error().text(), "failed to find the best driver that fits the constraints");
    auto lines = log.lines();
    ASSERT_EQ(lines.size(), 1u);
    auto& line = lines[0];
    // rfind from position 0 only matches at the start, so this checks the prefix.
    EXPECT_EQ(line.rfind("sorvane DEBUG ", 0), 0u) << line;
    auto dumpAt = line.find(
        "\n============ Found Properties ============\n\n=============== Constraints "
        "==============\n\nDeviceID: any\nVideoConstraints:\n  Width: 640 (ideal)");
    EXPECT_NE(dumpAt, std::string::npos) << line;
    EXPECT_TRUE(line.ends_with("================ Best Fit ================\n\nNot found")) << line;
}

// The 640x480 wish still selects the 1280x720 camera, and closing every track closes the driver
// again.
TEST(GetUserMedia, OpensOneDeviceOfEachKind) {
    driver::Manager m;
    auto cam = camera({size(1280, 720)});
    auto mic = std::make_shared<FakeMicrophone>();
    auto camDrv = fake_capture::RegisterDevice(m, cam, {"cam", "camera", 0, ""});
    fake_capture::RegisterDevice(m, mic, {"mic", "microphone", 0, ""});
    auto selector = NewCodecSelector({});
    auto stream = GetUserMedia(
        [](MediaTrackConstraints& c) {
            c.Width = prop::Int(640);
            c.Height = prop::Int(480);
        },
        [](MediaTrackConstraints& c) { c.ChannelCount = prop::Int(2); }, selector, m);
    ASSERT_TRUE(stream) << stream.error().text();
    ASSERT_EQ((*stream)->GetVideoTracks().size(), 1u);
    ASSERT_EQ((*stream)->GetAudioTracks().size(), 1u);
    EXPECT_EQ((*stream)->GetVideoTracks()[0]->ID(), camDrv->ID());
    EXPECT_EQ(camDrv->Status(), driver::StateRunning);
    // The device is recorded at its own size: the device's values win over the wish.
    EXPECT_EQ(cam->LastRecordProps().Width, 1280);
    EXPECT_EQ(cam->LastRecordProps().Height, 720);
    for (const auto& t : (*stream)->GetTracks()) EXPECT_TRUE(t->Close().ok());
    EXPECT_EQ(camDrv->Status(), driver::StateClosed);

    // An empty configurator asks for no track of that kind, unlike a no-op lambda, which asks for
    // one without constraints, so this stream is empty.
    auto none = GetUserMedia({}, {}, selector, m);
    ASSERT_TRUE(none);
    EXPECT_TRUE((*none)->GetTracks().empty());
}

// The camera is recorded before the microphone fails. The microphone's error comes back unchanged
// and the new video track is closed, so neither driver stays open.
TEST(GetUserMedia, FailedAudioClosesTheNewVideoTrack) {
    driver::Manager m;
    auto cam = camera({size(640, 480)});
    auto mic = std::make_shared<FakeMicrophone>();
    mic->failRecord = true;
    auto camDrv = fake_capture::RegisterDevice(m, cam, {"cam", "camera", 0, ""});
    auto micDrv = fake_capture::RegisterDevice(m, mic, {"mic", "microphone", 0, ""});
    auto stream = GetUserMedia([](MediaTrackConstraints&) {}, [](MediaTrackConstraints&) {},
                               NewCodecSelector({}), m);
    ASSERT_FALSE(stream);
    EXPECT_EQ(stream.error().text(), "miniaudio: fake record failure");
    EXPECT_EQ(camDrv->Status(), driver::StateClosed);
    EXPECT_EQ(micDrv->Status(), driver::StateClosed);
    EXPECT_EQ(cam->records, 1);
    EXPECT_EQ(cam->opens, cam->closes);  // every open was matched by a close
}

}  // namespace
}  // namespace sorvane
