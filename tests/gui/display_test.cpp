/*
 * Checks how chooseDisplayFallback reacts to each mix of QT_QPA_PLATFORM, DISPLAY and
 * WAYLAND_DISPLAY. Each case sets the three variables through EnvVar guards and captures what the
 * function writes. It then compares the answer, the platform value left behind, and the one INFO
 * line printed when offscreen is picked. The guards put the outer environment back at the end of
 * each pass, so no case sees another's variables.
 */
#include "backend/gui/display.h"

#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace trevanik::gui {
namespace {

// Sets or clears an environment variable for one scope.
class EnvVar {
  public:
    // The old value is saved before the change; a null value unsets the variable rather than
    // setting it empty.
    EnvVar(const char* name, const char* value) : name_(name) {
        if (const char* old = std::getenv(name)) old_ = old;
        value ? ::setenv(name, value, 1) : ::unsetenv(name);
    }
    // Restores the saved value, or unsets the variable if there was none; the three guards in a
    // pass undo in reverse order.
    ~EnvVar() { old_ ? ::setenv(name_, old_->c_str(), 1) : ::unsetenv(name_); }

  private:
    const char* name_;
    std::optional<std::string> old_;
};

TEST(GuiDisplay, FallsBackToOffscreenWithoutAUsableDisplay) {
    const struct {
        const char *platform, *display, *wayland;
        bool chosen;
        const char* platformAfter;
    } cases[] = {
        {nullptr, nullptr, nullptr, true, "offscreen"},
        {nullptr, "", "", true, "offscreen"},
        // An X display that cannot be opened must not end the program.
        {nullptr, ":0", nullptr, false, "xcb;offscreen"},
        {nullptr, nullptr, "wayland-0", false, nullptr},
        {nullptr, ":0", "wayland-0", false, nullptr},
        {"xcb", nullptr, nullptr, false, "xcb"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(std::string(c.platform ? c.platform : "-") + " " +
                     (c.display ? c.display : "-") + " " + (c.wayland ? c.wayland : "-"));
        EnvVar platform("QT_QPA_PLATFORM", c.platform);
        EnvVar display("DISPLAY", c.display);
        EnvVar wayland("WAYLAND_DISPLAY", c.wayland);
        std::vector<std::string> lines;
        const bool chosen = chooseDisplayFallback([&](Stream s, std::string_view line) {
            lines.push_back((s == Stream::Out ? "out " : "err ") + std::string(line));
        });
        EXPECT_EQ(chosen, c.chosen);
        const char* after = std::getenv("QT_QPA_PLATFORM");
        EXPECT_EQ(after ? std::string(after) : "", c.platformAfter ? c.platformAfter : "");
        // One line when offscreen is chosen, none otherwise: with DISPLAY ":0" alone nothing is
        // printed and the platform becomes "xcb;offscreen".
        ASSERT_EQ(lines.size(), c.chosen ? 1u : 0u);
        if (c.chosen) {
            EXPECT_NE(lines[0].find("out ["), std::string::npos);
            EXPECT_NE(lines[0].find("] INFO [gui]: No display found"), std::string::npos);
        }
    }
}

}  // namespace
}  // namespace trevanik::gui
