// The program the helper page runs to capture the page tab's sound, compiled in from tab_audio.js.
#pragma once

#include <string>

namespace parvolet::browser::chromium {

// Captures the tab whose title is the capture title (the browser picks it by its switch), drops
// the picture and posts the sound in packets through the binding "parvoletAudio" as
// "a <rate> <channels> <frames> <time in us> <base64 of planar 32-bit floats>", or a packet of
// nothing but zeros as "z <rate> <channels> <frames> <time in us>".
const std::string& tabAudioScript();

}  // namespace parvolet::browser::chromium
