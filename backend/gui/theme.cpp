/*
 * Provides the colour themes and turns one into Qt's palette and style sheet. The dark base
 * answers each known colour name from a fixed table, MyTheme overrides six names and defers the
 * rest to its base, and the palette and style sheet both ask the theme with the Dark variant.
 * Padding comes from the application style when there is one.
 */
#include "backend/gui/theme.h"

#include <QApplication>
#include <QStyle>

#include <array>
#include <utility>

namespace trevanik::gui {
namespace {

struct NamedColor {
    std::string_view name;
    QColor color;
};

class DarkBaseTheme : public Theme {
  public:
    // The variant is ignored: one table, searched in order; an unknown name, or one that differs
    // in case, answers transparent.
    QColor Color(std::string_view name, Variant) const override {
        static const std::array<NamedColor, 14> table{{
            {"foreground", QColor(243, 243, 243)},
            {"background", QColor(23, 23, 24)},
            {"separator", QColor(0, 0, 0)},
            {"button", QColor(40, 41, 46)},
            {"hover", QColor(255, 255, 255, 15)},
            {"selection", QColor(0, 108, 255, 102)},
            {"disabled", QColor(57, 57, 58)},
            {"inputBackground", QColor(32, 32, 35)},
            {"overlayBackground", QColor(52, 52, 56)},
            {"placeholder", QColor(178, 178, 178)},
            {"hyperlink", QColor(0, 108, 255)},
            {"menuBackground", QColor(40, 41, 46)},
            {"shadow", QColor(0, 0, 0, 102)},
            {"scrollBar", QColor(255, 255, 255, 99)},
        }};
        for (const auto& c : table) {
            if (c.name == name) return c.color;
        }
        return QColor(Qt::transparent);
    }

    int Padding() const override {
        const QStyle* style = QApplication::style();
        // A missing style, or a style that reports zero or a negative spacing, falls back to 6
        // pixels.
        const int spacing = style ? style->pixelMetric(QStyle::PM_LayoutHorizontalSpacing) : -1;
        return spacing > 0 ? spacing : 6;
    }
};

// Each channel, alpha included, is an integer from 0 to 255: the base's scrollBar colour gives
// rgba(255, 255, 255, 99).
QString rgba(const QColor& c) {
    return QString("rgba(%1, %2, %3, %4)").arg(c.red()).arg(c.green()).arg(c.blue()).arg(c.alpha());
}

}  // namespace

std::shared_ptr<const Theme> darkBaseTheme() {
    return std::make_shared<DarkBaseTheme>();
}

QColor MyTheme::Color(std::string_view name, Variant variant) const {
    static const std::array<NamedColor, 6> own{{
        {"foreground", QColor(210, 210, 210, 255)},
        {"background", QColor(40, 40, 40, 255)},
        {"separator", QColor(40, 40, 40, 255)},
        {"button", QColor(12, 110, 253, 255)},
        {"hover", QColor(11, 94, 215, 255)},
        {"selection", QColor(100, 100, 100, 255)},
    }};
    for (const auto& c : own) {
        if (c.name == name) return c.color;
    }
    // Names outside the six, such as "scrollBar" or "disabled", come from the base, which also
    // answers unknown names.
    return base_->Color(name, variant);
}

std::shared_ptr<const Theme> newMyTheme() {
    return std::make_shared<MyTheme>(darkBaseTheme());
}

QPalette themePalette(const Theme& theme) {
    const auto color = [&](std::string_view name) {
        return theme.Color(name, Theme::Variant::Dark);
    };
    QPalette p;
    const std::array<std::pair<QPalette::ColorRole, std::string_view>, 18> roles{{
        {QPalette::Window, "background"},
        {QPalette::WindowText, "foreground"},
        {QPalette::Base, "inputBackground"},
        {QPalette::AlternateBase, "overlayBackground"},
        {QPalette::Text, "foreground"},
        {QPalette::BrightText, "foreground"},
        {QPalette::Button, "button"},
        {QPalette::ButtonText, "foreground"},
        {QPalette::Highlight, "selection"},
        {QPalette::HighlightedText, "foreground"},
        {QPalette::Link, "hyperlink"},
        {QPalette::PlaceholderText, "placeholder"},
        {QPalette::ToolTipBase, "menuBackground"},
        {QPalette::ToolTipText, "foreground"},
        {QPalette::Light, "separator"},
        {QPalette::Mid, "separator"},
        {QPalette::Dark, "separator"},
        {QPalette::Shadow, "shadow"},
    }};
    // setColor without a group sets the role in every colour group, so the disabled overrides
    // below must come after this loop or it would overwrite them.
    for (const auto& [role, name] : roles) p.setColor(role, color(name));
    // Only the text roles turn grey when disabled; every other role keeps the same colour in all
    // groups.
    for (const auto role : {QPalette::WindowText, QPalette::Text, QPalette::ButtonText}) {
        p.setColor(QPalette::Disabled, role, color("disabled"));
    }
    return p;
}

QString themeStyleSheet(const Theme& theme) {
    const auto color = [&](std::string_view name) {
        return rgba(theme.Color(name, Theme::Variant::Dark));
    };
    // Placeholders: %1 card background, %2 text (used twice, one argument), %3 row hover, %4
    // selected row, %5 scroll-bar handle.
    return QString(
               "QFrame[card=\"true\"] { background-color: %1; border: none; border-radius: 4px; }\n"
               "QListView { background: transparent; border: none; color: %2; }\n"
               "QListView::item:hover { background-color: %3; }\n"
               "QListView::item:selected { background-color: %4; color: %2; }\n"
               "QScrollBar:vertical { background: transparent; width: 8px; }\n"
               "QScrollBar::handle:vertical { background: %5; border-radius: 4px; min-height: "
               "24px; }\n"
               "QScrollBar::add-line, QScrollBar::sub-line { height: 0px; }\n"
               "QScrollBar::add-page, QScrollBar::sub-page { background: none; }\n")
        .arg(color("overlayBackground"), color("foreground"), color("hover"), color("selection"),
             color("scrollBar"));
}

}  // namespace trevanik::gui
