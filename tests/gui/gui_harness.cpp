/*
 * Builds a status window for tests on Qt's offscreen platform with its own event bus, records its
 * console output as checked lines, and reads widgets back by object name. The constructor sets the
 * platform, then creates the bus and then the GUI, which gets the capture sink. runUntil drives
 * the GUI's own loop with a polling timer. The readers all find the top-level widget named
 * statusWindow first.
 */
#include "tests/gui/gui_harness.h"

#include <chrono>
#include <cstdlib>
#include <regex>

#include <QApplication>
#include <QLabel>
#include <QListView>
#include <QTimer>

#include <gtest/gtest.h>

namespace trevanik::gui::testing {

eventbus::ConsoleSink CapturedConsole::sink() {
    return [this](Stream stream, std::string_view line) {
        // Static, so the pattern is compiled once; a line must have the form "[hh:mm:ss]
        // INFO|ERROR [gui]: text".
        static const std::regex frame(R"(^\[\d\d:\d\d:\d\d\] (INFO|ERROR) \[gui\]: (.*)$)");
        const std::string text(line);
        std::smatch m;
        std::lock_guard lock(mu_);
        if (!std::regex_match(text, m, frame)) {
            lines_.push_back("BAD FRAME: " + text);
        } else if ((stream == Stream::Err) != (m[1] == "ERROR")) {
            lines_.push_back("WRONG STREAM: " + text);
        } else {
            lines_.push_back(m[1].str() + " " + m[2].str());
        }
    };
}

// Returns a copy taken under the lock, so a test can read while other threads keep appending.
std::vector<std::string> CapturedConsole::lines() const {
    std::lock_guard lock(mu_);
    return lines_;
}

Harness::Harness(bool closedBus) {
    ::setenv("QT_QPA_PLATFORM", "offscreen", 1);
    bus = eventbus::EventBus::New([](Stream, std::string_view) {});
    if (closedBus) bus->Close();
    gui = GUI::New(root, *bus, console.sink());
}

Harness::~Harness() {
    // The GUI is destroyed first, and the bus is closed after it.
    gui.reset();
    bus->Close();
}

void Harness::pump() {
    QCoreApplication::sendPostedEvents();
}

bool Harness::runUntil(std::function<bool()> check) {
    bool met = false;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    QTimer poll;
    QObject::connect(&poll, &QTimer::timeout, [&] {
        met = check();
        // Closing the window ends Run, and the timer is stopped so it does not fire again; met
        // keeps the last answer, false if ten seconds passed first.
        if (met || std::chrono::steady_clock::now() > deadline) {
            poll.stop();
            window()->close();
        }
    });
    // Polls every 5 ms; the timer is created before Run, so its first tick comes from inside the
    // window's loop.
    poll.start(5);
    gui->Run();
    return met;
}

QWidget* Harness::window() const {
    for (QWidget* w : QApplication::topLevelWidgets()) {
        if (w->objectName() == "statusWindow") return w;
    }
    ADD_FAILURE() << "no status window";
    return nullptr;
}

QString Harness::label(const char* objectName) const {
    auto* label = window()->findChild<QLabel*>(objectName);
    if (!label) ADD_FAILURE() << "no label " << objectName;
    return label ? label->text() : QString();
}

QString Harness::card(const char* objectName) const {
    auto* card = window()->findChild<QWidget*>(objectName);
    if (!card) {
        ADD_FAILURE() << "no card " << objectName;
        return {};
    }
    const auto text = [&](const char* name) { return card->findChild<QLabel*>(name)->text(); };
    return text("programTitle") + "|" + text("programStart") + "|" + text("programEnd");
}

QStringList Harness::logLines() const {
    QStringList lines;
    // Reads the rows through the list view's model, one string per row from column 0.
    const QAbstractItemModel* model = window()->findChild<QListView*>("logListWidget")->model();
    for (int row = 0; row < model->rowCount(); ++row) {
        lines << model->data(model->index(row, 0)).toString();
    }
    return lines;
}

}  // namespace trevanik::gui::testing
