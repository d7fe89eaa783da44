// The user's own sound server as PulseAudio's client library finds it where the environment names
// no runtime folder (XDG_RUNTIME_DIR unset, as for a service user without a login session): a
// server started so keeps its socket in a folder of the temporary folder, linked from the user's
// PulseAudio folder as "<machine id>-runtime". The program points XDG_RUNTIME_DIR at a runtime
// folder of its own, which would move where the library looks; read before that, this names the
// server for the audio layer, so that it reaches the servers that the user's other clients reach.
#pragma once

#include <string>

namespace platform::audio {

// "unix:<socket>" when the environment names neither a runtime folder nor a server
// (PULSE_SERVER) nor a runtime path (PULSE_RUNTIME_PATH), and that link leads to a folder of the
// user's holding the server's socket; empty otherwise, where the library's own search stands.
// Makes nothing (the library would make the link and its folder where they are missing).
std::string userServerWithoutRuntimeFolder();

}  // namespace platform::audio
