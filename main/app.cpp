/*
 * Drives each service through its life. startAll gives every service a thread and a shared RunEnd
 * flag, which the thread sets once run returns or throws. Run then blocks in the main loop, or on
 * the root context when there is none, and calls ShutDown; the shutDown_ flag lets ShutDown run
 * only once. ShutDown goes from the last service to the first, stopping each, pausing, and joining
 * its thread if its RunEnd is set in time. It then waits for the capture tasks, closes the logger
 * and the bus, and cancels root.
 */
#include "main/app.h"

#include <exception>

namespace trevanik::main {

App::App(Parts parts) : parts_(std::move(parts)) {}

App::~App() {
    for (auto& t : threads_) {
        if (t.joinable()) t.join();
    }
}

void App::Run() {
    startAll();
    parts_.mainLog->Info("All background services are running.");
    parts_.mainLog->Info("Starting GUI. This will block until the application exits.");
    if (parts_.mainLoop) {
        parts_.mainLoop();
    } else {
        parts_.root->wait();
    }
    ShutDown();
}

void App::startAll() {
    parts_.mainLog->Info("Starting background runner services...");
    for (const Service& s : parts_.services) {
        auto end = std::make_shared<RunEnd>();
        runEnds_.push_back(end);
        // Captures a copy of the Service and of the logger pointer and shares the RunEnd, so the
        // thread reads no member of App.
        threads_.emplace_back([s, end, log = parts_.mainLog] {
            // A fault must not end the process from a service thread.
            try {
                s.run();
            } catch (const std::exception& e) {
                log->Error("Service ended by an unexpected fault", "service", s.name, "error",
                           e.what());
            } catch (...) {
                log->Error("Service ended by an unexpected fault", "service", s.name, "error",
                           "unknown exception");
            }
            // The flag is set under the mutex so that waitForRun's predicate cannot miss this
            // notify between checking ended and sleeping.
            std::lock_guard lock(end->mu);
            end->ended = true;
            end->cv.notify_all();
        });
    }
}

void App::ShutDown() {
    if (shutDown_) return;
    shutDown_ = true;
    const auto& log = parts_.mainLog;
    log->Info("GUI closed. Beginning graceful shutdown sequence.");
    // Counting down with i-- > 0: for three services i takes 2, 1, 0; with none the body never
    // runs and nothing wraps around.
    for (std::size_t i = parts_.services.size(); i-- > 0;) {
        log->Info(parts_.services[i].stopMessage);
        parts_.services[i].stop();
        std::this_thread::sleep_for(parts_.stopPause);
        waitForRun(i);
    }
    if (parts_.waitForCaptureTasks) {
        const auto wait = parts_.captureTaskWait;
        if (auto late = parts_.waitForCaptureTasks(wait); !late.empty()) {
            log->Error("Tasks did not end in time", "tasks", late, "wait", wait);
        }
    }
    log->Info("Closing logger...");
    (void)parts_.log->Close();
    log->Debug("Application shutdown complete.");
    parts_.bus->Close();
    parts_.root->cancel();
}

// Its cleanup's last lines then reach the log file before the logger closes.
void App::waitForRun(std::size_t index) {
    // Returns when ShutDown runs before startAll has pushed a RunEnd for this index.
    if (index >= runEnds_.size()) return;
    RunEnd& end = *runEnds_[index];
    std::unique_lock lock(end.mu);
    // True only if ended is set within runWait, so the join below cannot block; otherwise the
    // thread stays unjoined.
    if (end.cv.wait_for(lock, parts_.runWait, [&] { return end.ended; })) {
        lock.unlock();
        threads_[index].join();
        return;
    }
    parts_.mainLog->Warn("Service did not stop in time; leaving it behind", "service",
                         parts_.services[index].name, "wait", parts_.runWait);
}

}  // namespace trevanik::main
