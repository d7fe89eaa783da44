#include "backend/gui/display.h"

#include <cstdlib>

#include "backend/gui/texts.h"

namespace trevanik::gui {
namespace {

bool isSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

}  // namespace

bool chooseDisplayFallback(const eventbus::ConsoleSink& console) {
    if (isSet("QT_QPA_PLATFORM") || isSet("DISPLAY") || isSet("WAYLAND_DISPLAY")) return false;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    console(Stream::Out,
            consoleLine("INFO",
                        "No display found (DISPLAY and WAYLAND_DISPLAY are not set): the status "
                        "window runs on the offscreen platform and is not shown."));
    return true;
}

}  // namespace trevanik::gui
