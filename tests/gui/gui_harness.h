// A status window on a fresh bus, with its console lines captured and its widgets read by name.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <QString>

#include "base/context.h"
#include "backend/eventbus/eventbus.h"
#include "backend/gui/gui.h"

class QWidget;

namespace trevanik::gui::testing {

// The window's console lines as "INFO text" / "ERROR text", after checking each line's frame and
// stream.
class CapturedConsole {
  public:
    eventbus::ConsoleSink sink();
    std::vector<std::string> lines() const;

  private:
    mutable std::mutex mu_;
    std::vector<std::string> lines_;
};

class Harness {
  public:
    // closedBus: the bus is closed before the window subscribes.
    explicit Harness(bool closedBus = false);
    ~Harness();

    // Runs the work posted to the UI thread so far.
    static void pump();
    // Runs the window's loop; checks every few milliseconds on the UI thread and closes the window
    // once check answers true (or after ten seconds). Returns whether check answered true.
    bool runUntil(std::function<bool()> check);

    QWidget* window() const;
    QString label(const char* objectName) const;
    // "title|start|end" of "currentProgramCard" or "nextProgramCard".
    QString card(const char* objectName) const;
    QStringList logLines() const;

    ContextPtr root = Context::background();
    std::shared_ptr<eventbus::EventBus> bus;
    CapturedConsole console;
    std::shared_ptr<GUI> gui;
};

}  // namespace trevanik::gui::testing
