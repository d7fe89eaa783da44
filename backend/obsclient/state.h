// The OBS connection's state machine states and their text form.
#pragma once

#include <string>

namespace trevanik::obsclient {

enum class State : int { Disconnected = 0, Connecting = 1, Connected = 2, Reconnecting = 3 };

// "Disconnected", "Connecting", "Connected", "Reconnecting", or "Unknown(<n>)".
std::string String(State state);

}  // namespace trevanik::obsclient
