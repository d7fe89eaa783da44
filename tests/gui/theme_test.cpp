/*
 * Checks the custom theme and the palette built from it. Six colour names of its own give the same
 * colour whether the dark or the light variant is asked for. Any other name, even one no theme
 * knows, is answered with the dark base theme's dark colour whatever variant is requested. The
 * palette then carries the theme's background, foreground, selection and button colours into the
 * matching Qt roles.
 */
#include "backend/gui/theme.h"

#include <gtest/gtest.h>

namespace trevanik::gui {
namespace {

TEST(GuiTheme, OwnColoursHoldForEveryVariantAndTheRestComeFromTheBase) {
    const auto theme = newMyTheme();
    const auto base = darkBaseTheme();
    const struct {
        const char* name;
        QColor color;
    } own[] = {
        {"foreground", QColor(210, 210, 210, 255)}, {"background", QColor(40, 40, 40, 255)},
        {"separator", QColor(40, 40, 40, 255)},     {"button", QColor(12, 110, 253, 255)},
        {"hover", QColor(11, 94, 215, 255)},        {"selection", QColor(100, 100, 100, 255)},
    };
    for (const auto& c : own) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(theme->Color(c.name, Theme::Variant::Dark), c.color);
        EXPECT_EQ(theme->Color(c.name, Theme::Variant::Light), c.color);
    }
    // The theme is asked for Light but compared with the base's Dark: names it does not own follow
    // the dark base whatever variant is requested.
    for (const char* name : {"overlayBackground", "inputBackground", "disabled", "unknownName"}) {
        SCOPED_TRACE(name);
        EXPECT_EQ(theme->Color(name, Theme::Variant::Light),
                  base->Color(name, Theme::Variant::Dark));
    }
    // An unknown name comes back fully transparent, alpha 0.
    EXPECT_EQ(theme->Color("unknownName", Theme::Variant::Dark).alpha(), 0);
}

TEST(GuiTheme, PaletteCarriesTheThemeColours) {
    // Separator and hover have no palette role checked here.
    const QPalette p = themePalette(*newMyTheme());
    EXPECT_EQ(p.color(QPalette::Window), QColor(40, 40, 40));
    EXPECT_EQ(p.color(QPalette::WindowText), QColor(210, 210, 210));
    EXPECT_EQ(p.color(QPalette::Text), QColor(210, 210, 210));
    EXPECT_EQ(p.color(QPalette::Highlight), QColor(100, 100, 100));
    EXPECT_EQ(p.color(QPalette::Button), QColor(12, 110, 253));
}

}  // namespace
}  // namespace trevanik::gui
