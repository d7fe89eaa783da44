/*
 * Runs the Qt status window on the main thread and feeds it from bus events published on other
 * threads. Bus handlers never touch widgets. They post tasks to a PostQueue, whose wake-up posts a
 * Qt event, and UiPoster drains the queue on the UI thread; log lines are batched the same way.
 * New builds the application, theme, window and subscriptions. Run installs the close hook, the
 * clock, the context watcher and the display-loss receiver, blocks in the event loop, and
 * afterwards endRun joins the threads and unsubscribes. Cancelling ctx ends the clock and makes
 * the watcher quit the loop.
 */
#include "backend/gui/gui.h"

#include <atomic>
#include <cstdlib>
#include <mutex>
#include <shared_mutex>
#include <thread>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include <QApplication>
#include <QEvent>
#include <QLabel>
#include <QListView>
#include <QScreen>

#include "backend/eventbus/events.h"
#include "backend/gui/display.h"
#include "backend/gui/display_loss.h"
#include "backend/gui/log_model.h"
#include "backend/gui/post_queue.h"
#include "backend/gui/texts.h"
#include "backend/gui/theme.h"
#include "backend/gui/window.h"

namespace trevanik::gui {
namespace {

// Qt's application object lives until the process ends (the entry point ends it with _exit), and
// it never sees the program's own arguments: Qt would take options such as -platform from them.
QApplication* application() {
    // An existing QApplication is reused. Otherwise one is made once, and its argc and argv are
    // kept in statics because Qt keeps referring to them for the application's whole life.
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) return app;
    static int argc = 1;
    static char name[] = "trevanik";
    static char* argv[] = {name, nullptr};
    static QApplication* app = new QApplication(argc, argv);
    return app;
}

// Qt hands a posted event to the UI thread under locks of its own, which ThreadSanitizer cannot
// see when Qt is not built with it; these two marks tell it of that hand-over. No-ops otherwise.
#if defined(__SANITIZE_THREAD__)
extern "C" void __tsan_acquire(void* addr);
extern "C" void __tsan_release(void* addr);
// The release here pairs with the acquire in event() on the same address, giving ThreadSanitizer
// an edge from the posting thread to the drain.
void announceHandOver(void* receiver) {
    __tsan_release(receiver);
}
void acceptHandOver(void* receiver) {
    __tsan_acquire(receiver);
}
#else
void announceHandOver(void*) {}
void acceptHandOver(void*) {}
#endif

}  // namespace

struct GUI::Impl {
    // Receives the wake-ups of a PostQueue and drains it on the UI thread.
    class UiPoster : public QObject {
      public:
        explicit UiPoster(PostQueue& queue) : queue_(queue) {}

        void wake() {
            // Each wake posts a fresh event; Qt owns a posted event and deletes it after delivery.
            auto* event = new QEvent(drainEvent());
            announceHandOver(this);
            QCoreApplication::postEvent(this, event);
        }

        bool event(QEvent* e) override {
            acceptHandOver(this);
            // Events of any other type go to QObject's own handling; only the registered type
            // drains the queue.
            if (e->type() != drainEvent()) return QObject::event(e);
            queue_.drain();
            return true;
        }

      private:
        static QEvent::Type drainEvent() {
            // Registered once per process on first use, so every UiPoster shares one event type.
            static const auto type = static_cast<QEvent::Type>(QEvent::registerEventType());
            return type;
        }
        PostQueue& queue_;
    };

    // queue is built before poster in declaration order; its wake callback reads poster only when
    // it is called, not when it is made.
    Impl(ContextPtr parent, eventbus::EventBus& bus, eventbus::ConsoleSink consoleSink)
        : eventBus(bus),
          console(std::move(consoleSink)),
          ctx(parent->child()),
          queue([this] { poster->wake(); }),
          poster(std::make_unique<UiPoster>(queue)) {}

    void logInfo(std::string_view text) const { console(Stream::Out, consoleLine("INFO", text)); }
    void logError(std::string_view text) const { console(Stream::Err, consoleLine("ERROR", text)); }

    void stop() {
        // The exchange makes stop run once, even when the close hook, display loss and an outside
        // Stop all call it.
        if (stopOnce.exchange(true)) return;
        logInfo("Stop requested for GUI.");
        ctx->cancel();
    }

    void cleanup() {
        // Both the destructor and endRun call this; only the first call unsubscribes.
        if (cleanupOnce.exchange(true)) return;
        logInfo("Cleaning up GUI resources.");
        unsubscribeAllEvents();
    }

    // After the loop, however it ended: the clock and the watcher end before cleanup.
    void endRun() {
        ctx->cancel();
        // Assigning an empty jthread requests stop and joins the old thread. Both threads return
        // because ctx was cancelled just before, so the joins do not hang.
        clockTask = {};
        watcherTask = {};
        cleanup();
    }

    // Inside the loop, on the main thread, with the display gone: no widget may be touched.
    void displayLost(const std::string& qtMessage) {
        const std::string error =
            fmt::format("Lost the display {} ({}), stopping GUI.", displayName, qtMessage);
        // The teller alone reports when both callbacks are set; otherwise the error goes to the
        // console.
        if (!onDisplayLost || !tellDisplayLoss) {
            logError(error);
        } else {
            tellDisplayLoss(error);
        }
        // Without an end callback only the message is printed, and Qt's own exit follows.
        if (!onDisplayLost) return;
        // Everything happens before returning, because Qt ends the process as soon as this
        // returns. The steps are: stop hearing messages, mark the loop ended so the watcher's quit
        // is skipped, drop the close hook, cancel, join and unsubscribe, then hand over to
        // onDisplayLost.
        setDisplayLossReceiver({});
        loopRunning = false;
        window->closeHook = nullptr;
        stop();
        endRun();
        onDisplayLost();
    }

    void post(PostQueue::Task task) { queue.post(std::move(task)); }

    void setLabel(QLabel* StatusWindow::*label, std::string text) {
        // Only the member pointer and the text are captured; the label is looked up through window
        // when the task runs on the UI thread.
        post([this, label, text = std::move(text)] {
            (window.get()->*label)->setText(QString::fromStdString(text));
        });
    }

    void addLogMessage(std::string line) {
        bool first;
        {
            std::lock_guard lock(logMu);
            // Only the line that finds the list empty posts a flush. For example, three lines
            // arriving before the flush runs post one task and are appended together.
            first = pendingLines.empty();
            pendingLines.push_back(std::move(line));
        }
        // One flush carries every line that arrives before it runs.
        if (first) post([this] { flushLog(); });
    }

    void flushLog() {
        std::vector<std::string> batch;
        {
            std::lock_guard lock(logMu);
            // The swap takes the whole batch under the lock and leaves the list empty, so the next
            // line posts a new flush.
            batch.swap(pendingLines);
        }
        if (batch.empty()) return;
        logListBinding->append(batch);
        window->logListWidget->scrollToBottom();
    }

    template <class T>
    void subscribe(const char* recordName, std::function<void(const T&)> handler) {
        // Every GUI subscription is registered under the name "Gui".
        auto result = eventbus::Subscribe<T>(eventBus, "Gui", std::move(handler));
        // A failed subscription is only printed; the GUI keeps running without that record's
        // updates.
        if (!result.ok()) {
            logError(
                fmt::format("Failed to subscribe to {}: {}", recordName, result.error().text()));
            return;
        }
        // Filled during New and emptied by unsubscribeAllEvents in cleanup.
        unsubscribeFuncs.push_back(std::move(result.value()));
    }

    void subscribeToEvents();
    void unsubscribeAllEvents();
    bool shouldUpdateProgramPanels(const std::string& currentID, const std::string& nextID);
    void updateProgramPanels(eventbus::ProgramPtr target, eventbus::ProgramPtr next);
    void startClock();
    void startContextWatcher();

    eventbus::EventBus& eventBus;
    QApplication* app = nullptr;
    eventbus::ConsoleSink console;
    std::shared_ptr<const Theme> theme;
    // Declared before the window: the list view must go before its model.
    std::unique_ptr<LogModel> logListBinding;
    std::unique_ptr<StatusWindow> window;
    ContextPtr ctx;
    std::atomic<bool> stopOnce{false};
    std::atomic<bool> cleanupOnce{false};
    std::vector<eventbus::UnsubscribeFunc> unsubscribeFuncs;

    std::shared_mutex mu;  // guards only the two identifiers below
    std::string lastCurrentProgramID;
    std::string lastNextProgramID;

    PostQueue queue;
    std::unique_ptr<UiPoster> poster;
    std::mutex logMu;
    std::vector<std::string> pendingLines;
    bool loopRunning = false;  // UI thread only
    std::string displayName;   // the X display named at start; empty without one
    std::function<void(const std::string&)> tellDisplayLoss;
    std::function<void()> onDisplayLost;
    std::jthread clockTask;
    std::jthread watcherTask;
};

void GUI::Impl::subscribeToEvents() {
    using namespace eventbus;
    logInfo("Subscribing GUI to application events.");
    subscribe<OBSConnected>("OBSConnected", [this](const OBSConnected& e) {
        setLabel(&StatusWindow::connectionLabel, connectedText(e));
    });
    subscribe<OBSDisconnected>("OBSDisconnected", [this](const OBSDisconnected& e) {
        setLabel(&StatusWindow::connectionLabel, disconnectedText(e));
    });
    subscribe<WebServerStarted>("WebServerStarted", [this](const WebServerStarted& e) {
        setLabel(&StatusWindow::webServerStatusLabel, webServerStartedText(e));
    });
    subscribe<WebServerStopped>("WebServerStopped", [this](const WebServerStopped& e) {
        setLabel(&StatusWindow::webServerStatusLabel, webServerStoppedText(e));
        setLabel(&StatusWindow::webServerUsersLabel, "-");
    });
    subscribe<WebSocketClientsChanged>(
        "WebSocketClientsChanged", [this](const WebSocketClientsChanged& e) {
            setLabel(&StatusWindow::webServerUsersLabel, countText(e.Count));
        });
    subscribe<WebRTCConnectionsChanged>(
        "WebRTCConnectionsChanged", [this](const WebRTCConnectionsChanged& e) {
            setLabel(&StatusWindow::livePreviewUsersLabel, countText(e.Count));
        });
    subscribe<MediaSourceReady>("MediaSourceReady", [this](const MediaSourceReady& e) {
        setLabel(&StatusWindow::livePreviewStatusLabel, mediaReadyText(e));
    });
    subscribe<MediaSourceStopped>("MediaSourceStopped", [this](const MediaSourceStopped&) {
        setLabel(&StatusWindow::livePreviewStatusLabel, "Inactive");
    });
    subscribe<MediaSourceLost>("MediaSourceLost", [this](const MediaSourceLost& e) {
        setLabel(&StatusWindow::livePreviewStatusLabel, "Lost: " + e.Reason);
    });
    subscribe<MediaAcquireFailed>("MediaAcquireFailed", [this](const MediaAcquireFailed& e) {
        setLabel(&StatusWindow::livePreviewStatusLabel, "Failed: " + e.Reason);
    });
    subscribe<MediaSourceUnrecoverable>(
        "MediaSourceUnrecoverable", [this](const MediaSourceUnrecoverable& e) {
            setLabel(&StatusWindow::livePreviewStatusLabel, "FATAL ERROR: " + e.Reason);
        });
    subscribe<TargetProgramState>("TargetProgramState", [this](const TargetProgramState& e) {
        // An absent program becomes the empty identifier, so none followed by none compares equal,
        // while a program followed by none still counts as a change.
        const std::string currentID = e.TargetProgram ? e.TargetProgram->ID : std::string();
        const std::string nextID = e.NextProgram ? e.NextProgram->ID : std::string();
        if (shouldUpdateProgramPanels(currentID, nextID)) {
            updateProgramPanels(e.TargetProgram, e.NextProgram);
        }
    });
}

void GUI::Impl::unsubscribeAllEvents() {
    logInfo("Unsubscribing from all application events.");
    for (auto& unsubscribe : unsubscribeFuncs) {
        if (unsubscribe) unsubscribe();
    }
    unsubscribeFuncs.clear();
}

bool GUI::Impl::shouldUpdateProgramPanels(const std::string& currentID, const std::string& nextID) {
    std::shared_lock lock(mu);
    // For example, current "a" and next "b" arriving twice posts once; next turning empty posts
    // again.
    return currentID != lastCurrentProgramID || nextID != lastNextProgramID;
}

// Cards follow identifiers only: a program that keeps its identifier keeps its card until one of
// the two identifiers changes.
void GUI::Impl::updateProgramPanels(eventbus::ProgramPtr target, eventbus::ProgramPtr next) {
    std::string currentID = target ? target->ID : std::string();
    std::string nextID = next ? next->ID : std::string();
    // The identifiers are copied first, and the pointers then move into the task, which keeps the
    // programs alive until it runs on the UI thread.
    post([this, target = std::move(target), next = std::move(next)] {
        window->currentProgramCard->setContent(buildProgramCardContent(target));
        window->nextProgramCard->setContent(buildProgramCardContent(next));
    });
    std::unique_lock lock(mu);
    lastCurrentProgramID = std::move(currentID);
    lastNextProgramID = std::move(nextID);
}

void GUI::Impl::startClock() {
    clockTask = std::jthread([this] {
        using namespace std::chrono_literals;
        // next advances a whole second per tick, so updates keep a one-second rhythm instead of
        // drifting by the time each update takes.
        auto next = Context::Clock::now();
        for (;;) {
            setLabel(&StatusWindow::clockLabel, formatClock(GoTime::now()));
            next += 1s;
            // Ticks missed while the machine was busy are dropped, not caught up.
            if (const auto now = Context::Clock::now(); next < now) next = now + 1s;
            // A true result means the context has ended, and the loop stops.
            if (ctx->waitUntil(next)) break;
        }
        logInfo("Clock task stopping: the window context has ended.");
    });
}

void GUI::Impl::startContextWatcher() {
    watcherTask = std::jthread([this] {
        // Blocks this thread until ctx is cancelled, by Stop, the close hook or the parent.
        ctx->wait();
        logInfo("Window context cancelled; telling the application to quit.");
        post([this] {
            // A task delivered after the loop has ended finds loopRunning false and does not call
            // exit.
            if (loopRunning) QCoreApplication::exit(0);
        });
    });
}

GUI::GUI(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

std::shared_ptr<GUI> GUI::New(ContextPtr ctx, eventbus::EventBus& bus,
                              eventbus::ConsoleSink console) {
    // Must come before application() creates QApplication, which reads QT_QPA_PLATFORM as it
    // starts.
    chooseDisplayFallback(console);
    auto impl = std::make_unique<Impl>(std::move(ctx), bus, std::move(console));
    Impl& d = *impl;
    d.app = application();
    if (const char* display = std::getenv("DISPLAY")) d.displayName = display;
    // Called only after the application exists, once Qt has chosen its platform.
    reportDisplayFallback(d.console);
    d.theme = newMyTheme();
    QApplication::setStyle("Fusion");
    QApplication::setPalette(themePalette(*d.theme));
    // The window's close hook ends the loop itself; nothing else may end it behind our back.
    QApplication::setQuitOnLastWindowClosed(false);

    d.logListBinding = std::make_unique<LogModel>();
    d.window = std::make_unique<StatusWindow>(*d.theme, d.logListBinding.get());
    d.window->resize(800, 600);
    // Centres the window on its screen's available area; skipped when the window has no screen.
    if (const QScreen* screen = d.window->screen()) {
        QRect frame = d.window->frameGeometry();
        frame.moveCenter(screen->availableGeometry().center());
        d.window->move(frame.topLeft());
    }
    // Subscribing comes last, so handlers that post label and card updates find the window and the
    // log model built.
    d.subscribeToEvents();
    return std::shared_ptr<GUI>(new GUI(std::move(impl)));
}

void GUI::Run() {
    Impl& d = *impl_;
    d.logInfo("GUI runner started.");
    // The hook captures this and d; it is cleared after the loop and on display loss, so it never
    // runs outside Run.
    d.window->closeHook = [this, &d] {
        d.logInfo("Window close event detected, stopping GUI.");
        Stop();
        // The status window is the master window: closing it ends the application.
        QCoreApplication::exit(0);
    };
    d.startClock();
    d.startContextWatcher();
    // Installed before exec, so a loss that happens inside the loop reaches displayLost.
    setDisplayLossReceiver([&d](const std::string& qtMessage) { d.displayLost(qtMessage); });
    d.logInfo("Showing the window and starting the GUI event loop.");
    d.window->show();
    // Set before exec, so a quit task posted while the loop was starting finds it true once exec
    // delivers it.
    d.loopRunning = true;
    QApplication::exec();
    // After the loop, a later X11 break is no longer routed to d.
    setDisplayLossReceiver({});
    d.loopRunning = false;
    d.window->closeHook = nullptr;
    d.window->hide();
    d.logInfo("GUI event loop finished.");
    // Both ways out of the loop have ended the context already; cancelling again in endRun makes
    // sure the clock and the watcher end before cleanup.
    d.endRun();
}

void GUI::OnDisplayLost(std::function<void(const std::string& error)> tell,
                        std::function<void()> end) {
    // Both are read only when the loss message arrives; with end empty, only the message is
    // printed.
    impl_->tellDisplayLoss = std::move(tell);
    impl_->onDisplayLost = std::move(end);
}

void GUI::Stop() {
    impl_->stop();
}

void GUI::AddLogMessage(std::string line) {
    impl_->addLogMessage(std::move(line));
}

// Order matters here. cleanup unsubscribes so handlers stop posting, the queue is closed, ctx is
// cancelled and both threads joined, and poster goes last because the queue's wake callback uses
// it.
GUI::~GUI() {
    impl_->cleanup();
    impl_->queue.close();
    impl_->ctx->cancel();
    impl_->clockTask = {};
    impl_->watcherTask = {};
    impl_->poster.reset();
}

}  // namespace trevanik::gui
