/*
 * Formats and prints the capture device list. DeviceListing builds the text from a given list,
 * video inputs before audio inputs. ShowAllDevices enumerates the devices and writes that text
 * straight to standard output.
 */
#include "backend/mediasource/device_list.h"

#include <fmt/format.h>
#include <unistd.h>

#include "backend/mediasource/internal/feed/feed.h"

namespace trevanik::mediasource {

std::string DeviceListing(const std::vector<sorvane::MediaDeviceInfo>& devices) {
    std::string out = "----------- Available Media Devices -----------\n";
    if (devices.empty()) {
        out += "No media devices found.\n";
        out += "Note: You may need to run with appropriate permissions.\n";
        return out;
    }
    out += "INFO: Use the 'Friendly Name' or 'DeviceID' for your config.\n\n";
    for (auto [kind, heading] :
         {std::pair{sorvane::MediaDeviceType::VideoInput, "VIDEO DEVICES:"},
          std::pair{sorvane::MediaDeviceType::AudioInput, "AUDIO DEVICES:"}}) {
        int n = 0;
        for (const auto& d : devices) {
            if (d.Kind != kind) continue;
            // A kind with no devices gets no heading, and numbering restarts at 1 for each kind.
            if (n++ == 0) out += fmt::format("{}\n", heading);
            out += fmt::format("  #{}:\n", n);
            out += fmt::format("    Friendly Name : {}\n", feed::decodeDeviceLabel(d.Label));
            out += fmt::format("    DeviceID      : {}\n\n", d.DeviceID);
        }
    }
    out += "----------------------------------------------\n";
    return out;
}

void ShowAllDevices() {
    auto text = DeviceListing(sorvane::EnumerateDevices());
    for (std::size_t at = 0; at < text.size();) {
        // Partial writes continue from where they stopped. An error or a zero-byte write ends
        // printing without any report.
        auto n = ::write(STDOUT_FILENO, text.data() + at, text.size() - at);
        if (n <= 0) break;
        at += static_cast<std::size_t>(n);
    }
}

}  // namespace trevanik::mediasource
