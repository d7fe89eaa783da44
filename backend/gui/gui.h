// The status window: OBS connection, web server, live preview, current and next program, a clock
// and the activity log. It only shows; closing it ends the program. Qt stays behind this header.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "backend/eventbus/eventbus.h"
#include "base/context.h"

namespace trevanik::gui {

class GUI {
  public:
    // On the main thread, right after the bus exists. Creates Qt's application object once per
    // process (never from the program's arguments; on the offscreen platform when there is no
    // display, see display.h), builds the window and subscribes to its records under "Gui".
    // Does not show the window and never fails. The window's own console lines go to console.
    static std::shared_ptr<GUI> New(ContextPtr ctx, eventbus::EventBus& bus,
                                    eventbus::ConsoleSink console = writeConsoleLine);

    // On the main thread, once: shows the window and runs the event loop until the window is
    // closed or the context given to New ends; then drops the subscriptions and returns.
    void Run();
    // On the main thread, before Run. Qt's X11 platform ends the process (exit code 1) as soon as
    // the window's display goes away. Instead the window hands the ERROR line naming the display
    // to `tell` (the program logs it, so that its log file has it too), stops and cleans up as
    // when its loop ends, and calls `end` on the main thread from inside Run; `end` must end the
    // process itself, since nothing can return into Qt's loop. Without `end` the window prints the
    // line itself and Qt's exit stands.
    void OnDisplayLost(std::function<void(const std::string& error)> tell,
                       std::function<void()> end);
    // Once only: cancels the window's own context. The window's close event calls it.
    void Stop();
    // The logger's activity-log sink. Any thread: posts the line and returns at once.
    void AddLogMessage(std::string line);

    // The program keeps its window until the process ends; tests destroy theirs on the main
    // thread once nothing publishes any more.
    ~GUI();
    GUI(const GUI&) = delete;
    GUI& operator=(const GUI&) = delete;

  private:
    struct Impl;
    explicit GUI(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace trevanik::gui
