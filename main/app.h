// The ordered life of trevanik's services: started on threads of their own, the main loop run on
// the calling thread, then stopped one by one in reverse order with a pause after each and a
// bounded wait for that service's Run to return.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "backend/eventbus/eventbus.h"
#include "backend/logger/logger.h"
#include "base/context.h"

namespace trevanik::main {

// One long-running service as the entry point drives it.
struct Service {
    std::string name;            // named in the line about a fault that ends its thread
    std::string stopMessage;     // logged before stop, e.g. "Stopping scheduler..."
    std::function<void()> run;   // blocks until the service's context ends, then cleans up
    std::function<void()> stop;  // asks it to end; does not wait
};

// A Service over any object with Run() and Stop().
template <class S>
Service serviceOf(std::string name, std::string stopMessage, std::shared_ptr<S> s) {
    return Service{std::move(name), std::move(stopMessage), [s] { s->Run(); }, [s] { s->Stop(); }};
}

class App {
  public:
    struct Parts {
        ContextPtr root;
        logger::LoggerPtr log;      // the base logger, closed during shutdown
        logger::LoggerPtr mainLog;  // tagged "main"
        std::shared_ptr<eventbus::EventBus> bus;
        std::vector<Service> services;   // in start order; stopped in reverse order
        std::function<void()> mainLoop;  // the status window's loop; returns when the program ends
        std::chrono::milliseconds stopPause{100};
        // How long shutdown waits for a stopped service's Run (and so its cleanup) to return; the
        // web server's takes up to its 5 s grace for requests in progress.
        std::chrono::milliseconds runWait{6000};
        // Waits up to the limit for the capture layer's tasks, which the services start but do
        // not own, and returns the names of those still running then; called once every service
        // has stopped. None: nothing to wait for.
        std::function<std::vector<std::string>(std::chrono::milliseconds)> waitForCaptureTasks;
        std::chrono::milliseconds captureTaskWait{5000};
    };

    explicit App(Parts parts);
    // Joins the service threads. The program itself ends the process before this runs, so that a
    // service that never returns cannot hold it up.
    ~App();
    App(const App&) = delete;
    App& operator=(const App&) = delete;

    // Starts every service, runs the main loop, then runs the shutdown sequence: stops (each
    // followed by the pause and the wait for its Run), the wait for the capture tasks, logger
    // close, bus close and root cancellation. A service whose Run has not returned within the wait
    // is left running.
    void Run();
    // The same shutdown sequence, once, for a main loop that cannot return (its display is gone):
    // called on the main thread from inside it. Run does not repeat it.
    void ShutDown();

  private:
    // Whether one service's Run has returned.
    struct RunEnd {
        std::mutex mu;
        std::condition_variable cv;
        bool ended = false;
    };

    void startAll();
    void waitForRun(std::size_t index);

    Parts parts_;
    bool shutDown_ = false;             // main thread only
    std::vector<std::thread> threads_;  // in the order of parts_.services
    std::vector<std::shared_ptr<RunEnd>> runEnds_;
};

}  // namespace trevanik::main
