// The window's colour theme: a replaceable colour table, applied to Qt as a palette and a style
// sheet.
#pragma once

#include <memory>
#include <string_view>

#include <QColor>
#include <QPalette>
#include <QString>

class QApplication;

namespace trevanik::gui {

class Theme {
  public:
    enum class Variant { Dark, Light };
    virtual ~Theme() = default;
    // Colour names: "foreground", "background", "separator", "button", "hover", "selection",
    // "disabled", "inputBackground", "overlayBackground", "placeholder", "hyperlink",
    // "menuBackground", "shadow", "scrollBar"; an unknown name answers transparent.
    virtual QColor Color(std::string_view name, Variant variant) const = 0;
    // The standard spacing unit between and around widgets, in pixels.
    virtual int Padding() const = 0;
};

// The dark base: the look of every colour the window does not choose itself.
std::shared_ptr<const Theme> darkBaseTheme();

// Six colours of our own over the dark base, whatever the variant or the desktop's preference.
class MyTheme : public Theme {
  public:
    explicit MyTheme(std::shared_ptr<const Theme> base) : base_(std::move(base)) {}
    QColor Color(std::string_view name, Variant variant) const override;
    int Padding() const override { return base_->Padding(); }

  private:
    std::shared_ptr<const Theme> base_;
};

std::shared_ptr<const Theme> newMyTheme();

QPalette themePalette(const Theme& theme);
// Rules for the cards (frames with the property card=true) and the activity log's rows.
QString themeStyleSheet(const Theme& theme);

}  // namespace trevanik::gui
