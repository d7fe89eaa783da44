// The camera driver over the synthetic cameras, through the registry as device selection and
// tracks use it: registration, properties, frames, closing and reopening, and every fault.
#include <gtest/gtest.h>

#include <chrono>
#include <future>

#include "platform/linux/capture/synthetic_camera.h"
#include "platform/linux/capture/test_pattern.h"
#include "sorvane/pkg/driver/camera/camera.h"
#include "tests/drivers/read_within.h"
#include "tests/support/synthetic_devices/synthetic_devices.h"
#include "tests/support/wait/poll_until.h"

namespace {

namespace driver = sorvane::driver;
using trevanik::testing::readWithin;
using trevanik::testing::SyntheticDevices;
using namespace std::chrono_literals;

// The synthetic cameras registered into a registry of the test's own.
class CameraDriver : public ::testing::Test {
  protected:
    void SetUp() override { driver::camera::Initialize(manager_); }

    driver::DriverPtr byLabel(const std::string& label) {
        auto found =
            manager_.Query([&](const driver::Driver& d) { return d.Info().Label == label; });
        EXPECT_EQ(found.size(), 1u) << label;
        return found.empty() ? nullptr : found[0];
    }

    static sorvane::prop::Media size(int w, int h) {
        sorvane::prop::Media m;
        m.Width = w;
        m.Height = h;
        return m;
    }

    static std::optional<std::uint16_t> counterOf(const sorvane::io::video::ReadResult& frame) {
        const auto& img = dynamic_cast<const sorvane::image::YCbCr&>(*frame.data);
        return platform::capture::readFrameCounter(img.Y.data(), img.YStride, img.Rect.Dx(),
                                                   img.Rect.Dy());
    }

    SyntheticDevices on_;
    driver::Manager manager_;
};

TEST_F(CameraDriver, RegistersEveryCamera) {
    const auto cameras = manager_.Query(driver::FilterVideoRecorder());
    EXPECT_EQ(cameras.size(), 5u);
    auto camera = byLabel("Synthetic Camera");
    ASSERT_NE(camera, nullptr);
    EXPECT_EQ(camera->Info().DeviceType, "camera");
    EXPECT_EQ(camera->Info().Priority, 0.0f);
    EXPECT_EQ(camera->Info().Name, "");
}

TEST_F(CameraDriver, OffersTheUncompressedSizesAsYuy2) {
    auto camera = byLabel("Synthetic Camera");
    ASSERT_TRUE(camera->Open().ok());
    const auto props = camera->Properties();
    std::vector<std::tuple<long, long, std::string>> got;
    for (const auto& p : props) {
        got.emplace_back(p.Width, p.Height, p.FrameFormat);
        EXPECT_EQ(p.DeviceID, camera->ID());
        EXPECT_EQ(p.FrameRate, 0);
    }
    // The MJPG capability is left out; NV12 ones are offered as YUY2.
    const std::vector<std::tuple<long, long, std::string>> expected = {
        {640, 480, "YUY2"}, {1280, 720, "YUY2"}, {320, 240, "YUY2"}, {1920, 1080, "YUY2"}};
    EXPECT_EQ(got, expected);
    EXPECT_TRUE(camera->Close().ok());
}

TEST_F(CameraDriver, FramesArriveAsFourTwoZeroImages) {
    auto camera = byLabel("Synthetic Camera");
    ASSERT_TRUE(camera->Open().ok());
    auto reader = camera->VideoRecord(size(1920, 1080));
    ASSERT_TRUE(reader.ok()) << reader.error().text();
    EXPECT_EQ(camera->Status(), "running");
    std::optional<std::uint16_t> previous;
    for (int i = 0; i < 3; ++i) {
        auto frame = readWithin(*reader, 5s);
        ASSERT_TRUE(frame.err.ok());
        const auto& img = dynamic_cast<const sorvane::image::YCbCr&>(*frame.data);
        EXPECT_EQ(img.Y.size(), 2073600u);
        EXPECT_EQ(img.Cb.size(), 518400u);
        EXPECT_EQ(img.Cr.size(), 518400u);
        EXPECT_EQ(img.YStride, 1920);
        EXPECT_EQ(img.CStride, 960);
        EXPECT_EQ(img.SubsampleRatio, sorvane::image::YCbCrSubsampleRatio::Ratio420);
        EXPECT_EQ(img.Rect, sorvane::image::Rect(0, 0, 1920, 1080));
        const auto counter = counterOf(frame);
        ASSERT_TRUE(counter.has_value());
        if (previous) {
            EXPECT_GT(*counter, *previous);
        }
        previous = counter;
    }
    EXPECT_TRUE(camera->Close().ok());
}

// A reader that does not read keeps the first two frames; later ones are dropped until it
// takes one, and the camera's thread is never held up.
TEST_F(CameraDriver, AQueueOfTwoFramesDropsTheNewest) {
    on_.control("Synthetic Camera: fps=200\n");
    auto camera = byLabel("Synthetic Camera");
    ASSERT_TRUE(camera->Open().ok());
    auto reader = *camera->VideoRecord(size(320, 240));
    // Frames 2 and 3 come while both places are taken.
    ASSERT_TRUE(trevanik::testing::pollUntil([] {
        return platform::capture::synthetic_camera::framesDelivered("Synthetic Camera") >= 4;
    }));
    EXPECT_EQ(counterOf(readWithin(reader, 5s)), 0);
    EXPECT_EQ(counterOf(readWithin(reader, 5s)), 1);
    EXPECT_GT(*counterOf(readWithin(reader, 5s)), 3);
    EXPECT_TRUE(camera->Close().ok());
}

// Close while a reader waits: it gets end-of-stream. The camera opens again, and the old reader
// never sees the new recording's frames.
TEST_F(CameraDriver, CloseEndsTheReaderAndTheCameraReopens) {
    on_.control("Synthetic Camera: stall-after=1 fps=100\n");
    auto camera = byLabel("Synthetic Camera");
    ASSERT_TRUE(camera->Open().ok());
    auto first = *camera->VideoRecord(size(640, 480));
    EXPECT_TRUE(readWithin(first, 5s).err.ok());
    auto waiting = std::async(std::launch::async, [first] { return first->Read(); });
    EXPECT_EQ(waiting.wait_for(50ms), std::future_status::timeout);  // the camera has stalled
    EXPECT_TRUE(camera->Close().ok());
    const auto ended = waiting.get();
    EXPECT_TRUE(sorvane::isEof(ended.err));
    EXPECT_EQ(ended.data, nullptr);
    EXPECT_EQ(camera->Status(), "closed");

    on_.control("Synthetic Camera: fps=100\n");
    ASSERT_TRUE(camera->Open().ok());
    auto second = *camera->VideoRecord(size(640, 480));
    EXPECT_TRUE(readWithin(second, 5s).err.ok());
    EXPECT_TRUE(sorvane::isEof(readWithin(first, 1s).err));
    EXPECT_TRUE(camera->Close().ok());
    EXPECT_TRUE(camera->Close().ok());
}

TEST_F(CameraDriver, FaultsReachTheCallerAsOpenErrors) {
    struct Case {
        const char* label;
        bool openFails;
        const char* error;
    };
    const Case cases[] = {
        {"Synthetic Camera (fail-open)", true, "failed to open device: failed to get config"},
        {"Synthetic Camera (fail-record)", false, "failed to open device: failed to build graph"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        auto camera = byLabel(c.label);
        const sorvane::Status opened = camera->Open();
        if (c.openFails) {
            EXPECT_EQ(sorvane::errorText(opened), c.error);
            EXPECT_EQ(camera->Status(), "closed");
            continue;
        }
        ASSERT_TRUE(opened.ok());
        auto reader = camera->VideoRecord(size(640, 480));
        ASSERT_FALSE(reader.ok());
        EXPECT_EQ(reader.error().text(), c.error);
        EXPECT_EQ(camera->Status(), "closed");  // the registry closed it again
    }
    // A size the camera does not offer uncompressed.
    auto camera = byLabel("Synthetic Camera");
    ASSERT_TRUE(camera->Open().ok());
    EXPECT_EQ(camera->VideoRecord(size(800, 600)).error().text(),
              "failed to open device: failed to connect filters");
}

// A camera that goes away after start-up (here: synthetic devices switched off) cannot open;
// the reason text is empty.
TEST_F(CameraDriver, CameraGoneSinceStartUp) {
    auto camera = byLabel("Synthetic Camera");
    ::unsetenv(platform::synthetic::kEnvironmentVariable);
    EXPECT_EQ(sorvane::errorText(camera->Open()), "failed to open device: ");
}

TEST(CameraDriverWithout, NoCamerasRegisterNothing) {
    ::unsetenv(platform::synthetic::kEnvironmentVariable);
    if (!::testing::internal::FilePath("/dev/video0").FileOrDirectoryExists()) {
        driver::Manager manager;
        ::testing::internal::CaptureStdout();
        driver::camera::Initialize(manager);
        EXPECT_EQ(::testing::internal::GetCapturedStdout(), "");  // an empty list is no failure
        EXPECT_TRUE(manager.Query(driver::FilterAll()).empty());
    }
}

}  // namespace
