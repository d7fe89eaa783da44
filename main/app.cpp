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
    shutDown();
}

void App::startAll() {
    parts_.mainLog->Info("Starting background runner services...");
    for (const Service& s : parts_.services) {
        threads_.emplace_back([s, log = parts_.mainLog] {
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
        });
    }
}

void App::shutDown() {
    const auto& log = parts_.mainLog;
    log->Info("GUI closed. Beginning graceful shutdown sequence.");
    for (auto it = parts_.services.rbegin(); it != parts_.services.rend(); ++it) {
        log->Info(it->stopMessage);
        it->stop();
        std::this_thread::sleep_for(parts_.stopPause);
    }
    log->Info("Closing logger...");
    (void)parts_.log->Close();
    log->Debug("Application shutdown complete.");
    parts_.bus->Close();
    parts_.root->cancel();
}

}  // namespace trevanik::main
