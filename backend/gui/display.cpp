/*
 * Picks Qt's platform before the application object exists, then reports afterwards whether Qt had
 * to fall back. chooseDisplayFallback writes QT_QPA_PLATFORM only when the user has not set it.
 * reportDisplayFallback compares that variable with the platform Qt actually chose to tell whether
 * the X11 attempt failed. The two calls must come in that order, around the creation of the
 * application.
 */
#include "backend/gui/display.h"

#include <cstdlib>
#include <string>

#include <QGuiApplication>

#include "backend/gui/texts.h"

namespace trevanik::gui {
namespace {

// Qt tries the platforms of such a list in order.
constexpr const char* kX11ThenOffscreen = "xcb;offscreen";

// An empty value counts as unset, so DISPLAY= behaves like no DISPLAY at all.
bool isSet(const char* name) {
    const char* value = std::getenv(name);
    return value != nullptr && *value != '\0';
}

}  // namespace

bool chooseDisplayFallback(const eventbus::ConsoleSink& console) {
    if (isSet("QT_QPA_PLATFORM")) return false;
    // With X11 only, the list lets Qt try xcb and go offscreen instead of exiting when the display
    // cannot be opened.
    if (isSet("DISPLAY") && !isSet("WAYLAND_DISPLAY")) {
        ::setenv("QT_QPA_PLATFORM", kX11ThenOffscreen, 1);
        return false;
    }
    // Reached only with WAYLAND_DISPLAY set, alone or beside DISPLAY; the choice is then left to
    // Qt.
    if (isSet("DISPLAY") || isSet("WAYLAND_DISPLAY")) return false;
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    console(Stream::Out,
            consoleLine("INFO",
                        "No display found (DISPLAY and WAYLAND_DISPLAY are not set): the status "
                        "window runs on the offscreen platform and is not shown."));
    return true;
}

void reportDisplayFallback(const eventbus::ConsoleSink& console) {
    const char* platform = std::getenv("QT_QPA_PLATFORM");
    // Reports only while its own list is in force, so a platform the user chose is never reported.
    if (!platform || std::string(platform) != kX11ThenOffscreen) return;
    if (QGuiApplication::platformName() != "offscreen") return;
    const char* display = std::getenv("DISPLAY");
    console(Stream::Out,
            consoleLine("INFO", std::string("The display ") + (display ? display : "") +
                                    " could not be opened: the status window runs on "
                                    "the offscreen platform and is not shown."));
}

}  // namespace trevanik::gui
