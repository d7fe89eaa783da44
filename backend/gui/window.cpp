/*
 * Builds the status window's widgets and layout from a theme and the log model. The constructor
 * applies the theme's style sheet, creates the labels, the two program cards and the log view, and
 * only then arranges them, so the public widget pointers are set before the layout uses them.
 * Frames marked with the card property take the card rule of that style sheet. Closing the window
 * runs closeHook first, then accepts the close.
 */
#include "backend/gui/window.h"

#include <QCloseEvent>
#include <QFontDatabase>
#include <QFormLayout>
#include <QGridLayout>
#include <QHBoxLayout>
#include <QLabel>
#include <QListView>
#include <QVBoxLayout>

namespace trevanik::gui {
namespace {

// Labels are made without a parent; they get one when the layout holding them is installed on a
// widget.
QLabel* newLabel(const QString& text, const char* objectName = nullptr) {
    auto* label = new QLabel(text);
    label->setAlignment(Qt::AlignLeading | Qt::AlignVCenter);
    if (objectName) label->setObjectName(objectName);
    return label;
}

QLabel* caption(const QString& text) {
    QLabel* label = newLabel(text);
    QFont font = label->font();
    font.setBold(true);
    label->setFont(font);
    return label;
}

// The style sheet's QFrame[card="true"] rule selects on this property; without it the frame lacks
// the card background and rounded corners.
QFrame* newCard(const QString& objectName) {
    auto* card = new QFrame;
    card->setObjectName(objectName);
    card->setProperty("card", true);
    return card;
}

// caption, value, spacer, then the right-hand pair (caption and value, or a value alone).
QHBoxLayout* statusRow(QWidget* leftCaption, QLabel* leftValue, QWidget* rightCaption,
                       QLabel* rightValue) {
    auto* row = new QHBoxLayout;
    row->addWidget(leftCaption);
    row->addWidget(leftValue);
    row->addStretch(1);
    // A null right caption leaves the value alone at the right end, as the OBS row does with the
    // clock.
    if (rightCaption) row->addWidget(rightCaption);
    row->addWidget(rightValue);
    return row;
}

QGridLayout* twoColumns(QWidget* left, QWidget* right, int padding) {
    auto* grid = new QGridLayout;
    grid->setHorizontalSpacing(padding);
    // Equal stretch keeps both columns the same width, so the captions line up with the cards
    // below.
    grid->setColumnStretch(0, 1);
    grid->setColumnStretch(1, 1);
    grid->addWidget(left, 0, 0);
    grid->addWidget(right, 0, 1);
    return grid;
}

}  // namespace

ProgramCard::ProgramCard(const QString& objectName, const ProgramCardTexts& texts, int padding) {
    setObjectName(objectName);
    setProperty("card", true);
    // The title is bold through caption and centred here; all three texts start empty and
    // setContent, the last step, fills them.
    title_ = caption(QString());
    title_->setObjectName("programTitle");
    title_->setAlignment(Qt::AlignCenter);
    start_ = newLabel(QString(), "programStart");
    end_ = newLabel(QString(), "programEnd");

    auto* form = new QFormLayout;
    form->setHorizontalSpacing(padding);
    form->addRow(newLabel("Start:"), start_);
    form->addRow(newLabel("End:"), end_);

    auto* box = new QVBoxLayout(this);
    // Margins are twice the padding: with the fallback padding of 6, that is 12 pixels around the
    // title and form.
    box->setContentsMargins(2 * padding, 2 * padding, 2 * padding, 2 * padding);
    box->setSpacing(padding);
    box->addWidget(title_);
    box->addLayout(form);
    setContent(texts);
}

void ProgramCard::setContent(const ProgramCardTexts& texts) {
    title_->setText(QString::fromStdString(texts.title));
    start_->setText(QString::fromStdString(texts.start));
    end_->setText(QString::fromStdString(texts.end));
}

StatusWindow::StatusWindow(const Theme& theme, QAbstractItemModel* logModel) {
    setObjectName("statusWindow");
    setWindowTitle("Trevanik");
    setAutoFillBackground(true);
    setStyleSheet(themeStyleSheet(theme));
    const int padding = theme.Padding();
    initializeWidgets(logModel, padding);
    buildLayout(padding);
}

void StatusWindow::initializeWidgets(QAbstractItemModel* logModel, int padding) {
    connectionLabel = newLabel("Disconnected", "connectionLabel");
    clockLabel = newLabel(kNoTime, "clockLabel");
    clockLabel->setFont(QFontDatabase::systemFont(QFontDatabase::FixedFont));
    webServerStatusLabel = newLabel("Off", "webServerStatusLabel");
    webServerUsersLabel = newLabel("-", "webServerUsersLabel");
    livePreviewStatusLabel = newLabel("Off", "livePreviewStatusLabel");
    livePreviewUsersLabel = newLabel("-", "livePreviewUsersLabel");

    // Both cards start as the no-program card: "N/A" and "--:--:--" for both times.
    const ProgramCardTexts none = buildProgramCardContent(nullptr);
    currentProgramCard = new ProgramCard("currentProgramCard", none, padding);
    nextProgramCard = new ProgramCard("nextProgramCard", none, padding);

    logListWidget = new QListView;
    logListWidget->setObjectName("logListWidget");
    logListWidget->setModel(logModel);
    // Every row has the same one-line height: the view then lays out huge logs without
    // measuring each row.
    logListWidget->setUniformItemSizes(true);
    // With no wrapping, no eliding and no horizontal scroll bar, a line wider than the view is cut
    // at the right edge.
    logListWidget->setWordWrap(false);
    logListWidget->setTextElideMode(Qt::ElideNone);
    logListWidget->setHorizontalScrollBarPolicy(Qt::ScrollBarAlwaysOff);
    logListWidget->setVerticalScrollMode(QAbstractItemView::ScrollPerPixel);
    logListWidget->setEditTriggers(QAbstractItemView::NoEditTriggers);
    logListWidget->setSelectionMode(QAbstractItemView::SingleSelection);
}

void StatusWindow::buildLayout(int padding) {
    auto* top = new QVBoxLayout;
    top->setSpacing(padding);
    top->addLayout(statusRow(caption("OBS Status:"), connectionLabel, nullptr, clockLabel));
    top->addLayout(statusRow(caption("Web Server:"), webServerStatusLabel, caption("WebSockets:"),
                             webServerUsersLabel));
    top->addLayout(statusRow(caption("Live Preview:"), livePreviewStatusLabel, caption("WebRTCs:"),
                             livePreviewUsersLabel));
    top->addSpacing(2 * padding);
    // Captions and cards are separate grids with the same stretch, so each caption stands over its
    // card.
    top->addLayout(twoColumns(caption("Current Program"), caption("Next Program"), padding));
    top->addLayout(twoColumns(currentProgramCard, nextProgramCard, padding));
    top->addSpacing(padding);
    top->addWidget(caption("Activity Log"));

    QFrame* logCard = newCard("activityLogCard");
    auto* logBox = new QVBoxLayout(logCard);
    logBox->setContentsMargins(padding, padding, padding, padding);
    logBox->addWidget(logListWidget);

    // Top part at its natural height; the activity log takes the rest.
    auto* content = new QVBoxLayout(this);
    content->setContentsMargins(2 * padding, 2 * padding, 2 * padding, 2 * padding);
    content->setSpacing(padding);
    // Stretch 0 for the top and 1 for the log card: on resize only the log grows.
    content->addLayout(top, 0);
    content->addWidget(logCard, 1);
}

void StatusWindow::closeEvent(QCloseEvent* event) {
    // closeHook may be empty; the close is accepted either way, so the window closes.
    if (closeHook) closeHook();
    event->accept();
}

}  // namespace trevanik::gui
