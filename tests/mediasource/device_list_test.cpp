/*
 * Checks the full text DeviceListing builds for three device sets, comparing whole strings. The
 * expected texts show the rules. An empty list gives a permissions note in place of any section.
 * Video devices are listed before audio whatever their input order, and each kind is numbered from
 * #1. Each label appears as the expected text shows: an empty label becomes Unknown Device, and
 * "0102" and "00" stay as given.
 */
#include "backend/mediasource/device_list.h"

#include <gtest/gtest.h>

namespace trevanik::mediasource {
namespace {

using sorvane::MediaDeviceInfo;
using sorvane::MediaDeviceType;

TEST(DeviceListing, Table) {
    struct Case {
        const char* name;
        std::vector<MediaDeviceInfo> devices;
        std::string want;
    };
    // In the third case the microphone comes first in the input, yet its section is printed after
    // the cameras, and its number restarts at #1.
    const Case cases[] = {
        {"none",
         {},
         "----------- Available Media Devices -----------\n"
         "No media devices found.\n"
         "Note: You may need to run with appropriate permissions.\n"},
        {"audio only",
         {{"a-1", MediaDeviceType::AudioInput, "4d69632031", "microphone"},
          {"a-2", MediaDeviceType::AudioInput, "0102", "microphone"}},
         "----------- Available Media Devices -----------\n"
         "INFO: Use the 'Friendly Name' or 'DeviceID' for your config.\n"
         "\n"
         "AUDIO DEVICES:\n"
         "  #1:\n"
         "    Friendly Name : Mic 1\n"
         "    DeviceID      : a-1\n"
         "\n"
         "  #2:\n"
         "    Friendly Name : 0102\n"
         "    DeviceID      : a-2\n"
         "\n"
         "----------------------------------------------\n"},
        {"both kinds, cameras first",
         {{"a-1", MediaDeviceType::AudioInput, "00", "microphone"},
          {"v-1", MediaDeviceType::VideoInput, "", "camera"},
          {"v-2", MediaDeviceType::VideoInput, "4142", "camera"}},
         "----------- Available Media Devices -----------\n"
         "INFO: Use the 'Friendly Name' or 'DeviceID' for your config.\n"
         "\n"
         "VIDEO DEVICES:\n"
         "  #1:\n"
         "    Friendly Name : Unknown Device\n"
         "    DeviceID      : v-1\n"
         "\n"
         "  #2:\n"
         "    Friendly Name : AB\n"
         "    DeviceID      : v-2\n"
         "\n"
         "AUDIO DEVICES:\n"
         "  #1:\n"
         "    Friendly Name : 00\n"
         "    DeviceID      : a-1\n"
         "\n"
         "----------------------------------------------\n"},
    };
    // The case name is streamed into the failure message, so a mismatch names the set that broke.
    for (const auto& c : cases) EXPECT_EQ(DeviceListing(c.devices), c.want) << c.name;
}

}  // namespace
}  // namespace trevanik::mediasource
