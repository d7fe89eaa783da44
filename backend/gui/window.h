// The status window's widgets and layout; only the UI thread touches them.
#pragma once

#include <functional>

#include <QFrame>
#include <QWidget>

#include "backend/gui/texts.h"
#include "backend/gui/theme.h"

class QLabel;
class QListView;
class QAbstractItemModel;

namespace trevanik::gui {

// A card with a centred bold title above a form of "Start:" and "End:".
class ProgramCard : public QFrame {
  public:
    ProgramCard(const QString& objectName, const ProgramCardTexts& texts, int padding);
    void setContent(const ProgramCardTexts& texts);

  private:
    QLabel* title_;
    QLabel* start_;
    QLabel* end_;
};

class StatusWindow : public QWidget {
  public:
    StatusWindow(const Theme& theme, QAbstractItemModel* logModel);

    // Runs when the window is about to close (by the operator or the desktop), before it closes.
    std::function<void()> closeHook;

    QLabel* connectionLabel;
    QLabel* clockLabel;
    QLabel* webServerStatusLabel;
    QLabel* webServerUsersLabel;
    QLabel* livePreviewStatusLabel;
    QLabel* livePreviewUsersLabel;
    ProgramCard* currentProgramCard;
    ProgramCard* nextProgramCard;
    QListView* logListWidget;

  protected:
    void closeEvent(QCloseEvent* event) override;

  private:
    void initializeWidgets(QAbstractItemModel* logModel, int padding);
    void buildLayout(int padding);
};

}  // namespace trevanik::gui
