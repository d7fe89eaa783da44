/*
 * Connects the entry point to the program's parts. It forwards the device listing, wraps the
 * status window in a hook of three callbacks and builds the four services. Before any service
 * exists, the embedded files are narrowed to "frontend/public", so a failure there returns with
 * nothing to stop. The services come back in a vector whose order is the order they start in.
 */
#include "main/wiring.h"

#include "backend/gui/gui.h"
#include "backend/mediasource/device_list.h"
#include "backend/mediasource/mediasource.h"
#include "backend/obsclient/obsclient.h"
#include "backend/scheduler/scheduler.h"
#include "backend/webserver/file_tree.h"
#include "backend/webserver/webserver.h"

namespace trevanik::main {

void showAllDevices() {
    mediasource::ShowAllDevices();
}

StatusWindowHook buildStatusWindow(const ContextPtr& root,
                                   const std::shared_ptr<eventbus::EventBus>& bus) {
    // The window lives until the process ends; the program leaves through _exit.
    std::shared_ptr<gui::GUI> window = gui::GUI::New(root, *bus);
    StatusWindowHook hook;
    // Each lambda holds its own copy of the shared pointer, so the window stays alive as long as
    // any of the hook's functions does.
    hook.addLogMessage = [window](std::string line) { window->AddLogMessage(std::move(line)); };
    hook.run = [window] { window->Run(); };
    hook.onDisplayLost = [window](const logger::LoggerPtr& log, std::function<void()> end) {
        // The "gui" logger is derived once, when the hook is installed; every display error
        // message is then logged through it at error level, and `end` is handed over unchanged.
        window->OnDisplayLost([windowLog = log->WithModule("gui")](
                                  const std::string& error) { windowLog->Error(error); },
                              std::move(end));
    };
    return hook;
}

Result<std::vector<Service>> buildServices(
    const ContextPtr& root, const logger::LoggerPtr& log, const logger::LoggerPtr& mainLog,
    config::Config& config, eventbus::EventBus& bus,
    std::shared_ptr<scheduler::ScheduleFileLock> scheduleLock) {
    // Constructed and returned in start order: media source manager, web server, OBS client,
    // scheduler.
    auto ui = webserver::FileTree::embedded().sub("frontend/public");
    if (!ui.ok()) {
        mainLog->Error("Failed to create sub-filesystem for frontend", "error", ui.error());
        // Returning here, before any service is constructed, leaves nothing half-started that
        // would need stopping.
        return ui.error();
    }
    // The push order below is the start order; each entry pairs a service with its name and the
    // message logged while it stops.
    std::vector<Service> services;
    services.push_back(serviceOf("mediasource", "Stopping media source manager...",
                                 mediasource::Manager::New(root, log, config, bus)));
    services.push_back(serviceOf("webserver", "Stopping web server...",
                                 webserver::WebServer::New(root, log, config.WebServer, bus, *ui)));
    services.push_back(serviceOf("obsclient", "Stopping OBS client...",
                                 obsclient::OBSClient::New(root, log, config.OBS, bus)));
    scheduler::Options schedulerOptions;
    // The lock is moved into the scheduler's options, so this function keeps no hold on it once
    // the scheduler owns it.
    schedulerOptions.fileLock = std::move(scheduleLock);
    services.push_back(
        serviceOf("scheduler", "Stopping scheduler...",
                  scheduler::Scheduler::New(root, log, config.Paths, config.Scheduler, bus,
                                            std::move(schedulerOptions))));
    return services;
}

}  // namespace trevanik::main
