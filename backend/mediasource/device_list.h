// The listing of capture devices for the command-line option -list-devices.
#pragma once

#include <string>
#include <vector>

#include "sorvane/devices.h"

namespace trevanik::mediasource {

// The listing's text: a title, then the video and the audio inputs with their decoded labels and
// registry identifiers, or a note that there are none.
std::string DeviceListing(const std::vector<sorvane::MediaDeviceInfo>& devices);

// Prints the listing of every registered capture device on standard output.
void ShowAllDevices();

}  // namespace trevanik::mediasource
