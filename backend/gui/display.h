// Where the window is drawn when the machine has no usable display.
#pragma once

#include "backend/eventbus/eventbus.h"

namespace trevanik::gui {

// Before Qt's application object exists; a platform chosen through QT_QPA_PLATFORM is kept.
// With neither DISPLAY nor WAYLAND_DISPLAY set, selects Qt's "offscreen" platform and prints one
// line saying so (returns true). With only DISPLAY set, lets Qt fall back to "offscreen" when that
// display cannot be opened, instead of ending the program. Call before other threads read the
// environment.
bool chooseDisplayFallback(const eventbus::ConsoleSink& console);

// After the application object exists: prints one line when Qt had to take that fallback.
void reportDisplayFallback(const eventbus::ConsoleSink& console);

}  // namespace trevanik::gui
