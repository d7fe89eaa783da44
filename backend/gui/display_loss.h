// Losing the X display. Qt's X11 platform ends the process with exit(1) the moment it finds its
// display connection broken, from inside the event loop on the main thread; the warning it prints
// just before is the one moment left to act, and no Qt API offers another.
#pragma once

#include <functional>
#include <string>
#include <string_view>

namespace trevanik::gui {

// Hears Qt's warning text on the main thread. When it returns, Qt ends the process.
using DisplayLossReceiver = std::function<void(const std::string& qtMessage)>;

// Main thread only. Installs a Qt message handler once per process (every message but the
// offscreen platform's notice on size hints still reaches the handler that was there before) and
// makes `receiver` the one that hears of the loss; empty: none, and Qt's own exit stands.
void setDisplayLossReceiver(DisplayLossReceiver receiver);

// Whether a Qt message is its X11 platform's last word on a broken display connection.
bool isDisplayLossMessage(std::string_view message);

}  // namespace trevanik::gui
