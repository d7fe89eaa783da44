// The audio input driver: every capture device of the audio layer (and the synthetic microphones
// when they are enabled) as a capture driver of the registry, delivering 20 ms chunks.
#pragma once

#include <string>

#include "sorvane/pkg/driver/manager.h"

namespace sorvane::driver::microphone {

// Makes the process's one audio-layer context (on the first call; `server` names the sound
// server, empty for the usual one) and registers its capture devices: label the hexadecimal
// text of the device identifier, device type "microphone", priority 0.1 for the system's
// default device. Throws Fault when the audio layer cannot be set up or list its devices.
void Initialize(Manager& manager = GetManager(), const std::string& server = {});

// "0102" for an identifier whose bytes are 1, 2 and then zeros; "00" for all zeros.
std::string labelOf(const std::uint8_t* id, std::size_t size);

}  // namespace sorvane::driver::microphone
