/*
 * Gives the text name of each connection state.
 */
#include "backend/obsclient/state.h"

#include <fmt/format.h>

namespace trevanik::obsclient {

std::string String(State state) {
    switch (state) {
        case State::Disconnected: return "Disconnected";
        case State::Connecting: return "Connecting";
        case State::Connected: return "Connected";
        case State::Reconnecting: return "Reconnecting";
    }
    // Reached only for a value outside the four enumerators, such as one cast from an int.
    return fmt::format("Unknown({})", static_cast<int>(state));
}

}  // namespace trevanik::obsclient
