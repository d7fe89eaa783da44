// Where the window is drawn when the machine has no display.
#pragma once

#include "backend/eventbus/eventbus.h"

namespace trevanik::gui {

// With no platform chosen through QT_QPA_PLATFORM and neither DISPLAY nor WAYLAND_DISPLAY set,
// selects Qt's "offscreen" platform and prints one line saying so. Returns true when it did.
// Call before any other thread reads the environment.
bool chooseDisplayFallback(const eventbus::ConsoleSink& console);

}  // namespace trevanik::gui
