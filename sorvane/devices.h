// Opening capture devices: listing them, rating their property sets against wished constraints,
// and opening the best-fitting video and audio device as live tracks.
#pragma once

#include <functional>
#include <string>
#include <unordered_map>
#include <vector>

#include "sorvane/codec_selector.h"
#include "sorvane/media_stream.h"
#include "sorvane/pkg/driver/manager.h"
#include "sorvane/pkg/prop/prop.h"

namespace sorvane {

struct MediaDeviceInfo {
    std::string DeviceID;  // the registry's identifier of the driver
    MediaDeviceType Kind = MediaDeviceType::VideoInput;
    std::string Label;
    std::string DeviceType;  // "camera", "microphone"
};

// What a caller wishes (the embedded MediaConstraints) and the property set chosen for the device.
struct MediaTrackConstraints : prop::MediaConstraints {
    prop::Media selectedMedia;
};

// Fills one kind's constraints; an empty option means "not this kind".
using MediaOption = std::function<void(MediaTrackConstraints&)>;

// Every registered driver that records video (kind VideoInput) or audio (AudioInput), in the
// registry's order, which is not fixed.
std::vector<MediaDeviceInfo> EnumerateDevices(
    const driver::Manager& manager = driver::GetManager());

// Opens the best-fitting video device for the video option and the best audio device for the
// audio option, and returns their tracks in one stream (empty with no option). When the audio
// side fails after the video track was made, that track is closed first: a failed call leaves no
// device open. Throws Fault only for a driver that records neither kind.
Result<MediaStreamPtr> GetUserMedia(const MediaOption& video, const MediaOption& audio,
                                    const CodecSelectorPtr& selector,
                                    driver::Manager& manager = driver::GetManager());

// Each driver the filter accepts with its property sets. A closed driver is opened to read them
// and closed again; one that fails to open is left out.
std::unordered_map<driver::DriverPtr, std::vector<prop::Media>> queryDriverProperties(
    const driver::Manager& manager, const driver::FilterFn& filter);

struct DriverChoice {
    driver::DriverPtr driver;
    MediaTrackConstraints constraints;  // with selectedMedia filled
};

// The driver and property set with the lowest score (fitness distance minus the driver's
// priority). When the constraints wish a DeviceID that one of the drivers has, only that driver
// is considered: the configured device is taken whenever it is present. Fails with "failed to
// find the best driver that fits the constraints". Writes the selection dump as one DEBUG line
// under the scope "sorvane".
Result<DriverChoice> selectBestDriver(const driver::Manager& manager,
                                      const driver::FilterFn& filter,
                                      const MediaTrackConstraints& constraints);

// Opens the driver with the constraints' selectedMedia and makes its live track.
Result<TrackPtr> newTrackFromDriver(const driver::DriverPtr& d,
                                    const MediaTrackConstraints& constraints,
                                    const CodecSelectorPtr& selector);

}  // namespace sorvane
