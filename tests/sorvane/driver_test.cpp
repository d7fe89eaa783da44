/*
 * Tests the device driver's state machine and the manager's queries, using fake camera and
 * microphone adapters. A table of open, record and close sequences checks each step's error text,
 * the state afterwards and how many times the device was closed. Other tests check that refused
 * calls do not reach the device and that a failed record leaves the driver closed. They also check
 * that properties appear only while the driver is open and carry its generated identifier, that
 * construction refuses an unusable adapter, and that Manager filters combine.
 */
#include <gtest/gtest.h>

#include <regex>
#include <set>

#include "sorvane/pkg/driver/manager.h"
#include "tests/support/fake_capture/fake_devices.h"

namespace sorvane::driver {
namespace {

using fake_capture::FakeCamera;
using fake_capture::FakeMicrophone;

TEST(Driver, StateTransitions) {
    struct Step {
        const char* op;
        const char* wantErr;  // "" for none
        const char* wantState;
    };
    struct Case {
        const char* name;
        std::vector<Step> steps;
    };
    // A failed record counts as a device close even when the driver was already closed; a second
    // record while running fails and leaves the driver closed.
    const Case cases[] = {
        {"open, record, close",
         {{"open", "", "opened"}, {"record", "", "running"}, {"close", "", "closed"}}},
        {"open twice",
         {{"open", "", "opened"}, {"open", "invalid state: driver is already opened", "opened"}}},
        {"record while closed closes again",
         {{"record", "invalid state: driver is closed", "closed"}}},
        {"open while running",
         {{"open", "", "opened"},
          {"record", "", "running"},
          {"open", "invalid state: driver is already opened", "running"}}},
        {"record twice closes the driver",
         {{"open", "", "opened"},
          {"record", "", "running"},
          {"record", "invalid state: driver is already running", "closed"}}},
        {"close a closed driver", {{"close", "", "closed"}, {"close", "", "closed"}}},
    };
    for (const auto& c : cases) {
        auto cam = std::make_shared<FakeCamera>();
        Driver d(cam, {"cam", "camera", 0, ""});
        int closes = 0;
        for (const auto& s : c.steps) {
            std::string op = s.op;
            Status err;
            if (op == "open") err = d.Open();
            // The comma operator stores the status and then counts one expected device close.
            // Closing an already closed driver counts again, so "close a closed driver" expects
            // two.
            if (op == "close") err = d.Close(), ++closes;
            if (op == "record") {
                auto r = d.VideoRecord(cam->Properties()[0]);
                // Every failed record adds an expected close, including one refused because the
                // driver is closed.
                if (!r) err = r.error(), ++closes;  // a failed record closes the device driver
            }
            EXPECT_EQ(err.ok() ? "" : err.error().text(), s.wantErr) << c.name << " / " << op;
            EXPECT_EQ(d.Status(), s.wantState) << c.name << " / " << op;
        }
        // The fake's own close count must match, so each counted close really reached the device.
        EXPECT_EQ(cam->closes, closes) << c.name;
    }
}

TEST(Driver, RefusedOpenDoesNotCallTheDevice) {
    auto cam = std::make_shared<FakeCamera>();
    Driver d(cam, {});
    ASSERT_TRUE(d.Open().ok());
    (void)d.Open();
    EXPECT_EQ(cam->opens, 1);
}

TEST(Driver, FailedRecorderLeavesTheDriverClosed) {
    auto cam = std::make_shared<FakeCamera>();
    cam->failRecord = true;
    Driver d(cam, {});
    ASSERT_TRUE(d.Open().ok());
    auto r = d.VideoRecord(cam->Properties()[0]);
    ASSERT_FALSE(r);
    // The adapter's failure text is prefixed with "failed to open device: ".
    EXPECT_EQ(r.error().text(), "failed to open device: fake record failure");
    EXPECT_EQ(d.Status(), StateClosed);
    EXPECT_EQ(cam->closes, 1);
}

TEST(Driver, PropertiesOnlyWhileOpenCarryTheDriverID) {
    auto cam = std::make_shared<FakeCamera>();
    Driver d(cam, {});
    // Before Open, no properties are reported.
    EXPECT_TRUE(d.Properties().empty());
    ASSERT_TRUE(d.Open().ok());
    auto props = d.Properties();
    ASSERT_EQ(props.size(), 1u);
    EXPECT_EQ(props[0].DeviceID, d.ID());
    EXPECT_EQ(props[0].Width, 640);
    // The identifier must have the version-4 UUID text form: 8-4-4-4-12 lower-case hex, with 4 as
    // the version digit and 8, 9, a or b leading the fourth group.
    EXPECT_TRUE(std::regex_match(
        d.ID(), std::regex("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}")));
    auto [available, err] = d.IsAvailable();
    EXPECT_FALSE(available);
    EXPECT_EQ(sorvane::errorText(err), "not implemented");
}

TEST(Driver, AdapterMustRecordSomething) {
    // Neither adapter can record video or audio, so constructing a Driver throws Fault, as it does
    // for a null adapter.
    struct Neither final : Adapter {
        Status Open() override { return {}; }
        Status Close() override { return {}; }
        std::vector<prop::Media> Properties() override { return {}; }
    };
    EXPECT_THROW(Driver(std::make_shared<Neither>(), {}), Fault);
    EXPECT_THROW(Driver(nullptr, {}), Fault);
}

TEST(Manager, QueriesWithFilters) {
    Manager m;
    auto cam1 =
        fake_capture::RegisterDevice(m, std::make_shared<FakeCamera>(), {"Same", "camera", 0, ""});
    auto cam2 =
        fake_capture::RegisterDevice(m, std::make_shared<FakeCamera>(), {"Same", "camera", 0, ""});
    auto screen =
        fake_capture::RegisterDevice(m, std::make_shared<FakeCamera>(), {"Desk", "screen", 0, ""});
    auto mic = fake_capture::RegisterDevice(m, std::make_shared<FakeMicrophone>(),
                                            {"0102", "microphone", 0.1f, "Mic"});
    // Devices registered with identical labels still get distinct identifiers.
    EXPECT_NE(cam1->ID(), cam2->ID());  // same label, different identifiers

    auto ids = [&](const FilterFn& f) {
        std::set<std::string> out;
        for (const auto& d : m.Query(f)) out.insert(d->ID());
        return out;
    };
    using Set = std::set<std::string>;
    // FilterAnd with no filters matches every device.
    EXPECT_EQ(ids(FilterAnd({})), (Set{cam1->ID(), cam2->ID(), screen->ID(), mic->ID()}));
    EXPECT_EQ(ids(FilterAudioRecorder()), (Set{mic->ID()}));
    // The screen is also a FakeCamera and so a video recorder; excluding the "screen" type leaves
    // the two cameras.
    EXPECT_EQ(ids(FilterAnd({FilterVideoRecorder(), FilterNot(FilterDeviceType("screen"))})),
              (Set{cam1->ID(), cam2->ID()}));
    EXPECT_EQ(ids(FilterDeviceType("screen")), (Set{screen->ID()}));
}

}  // namespace
}  // namespace sorvane::driver
