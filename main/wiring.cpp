#include "main/wiring.h"

#include "backend/gui/gui.h"
#include "backend/obsclient/obsclient.h"
#include "backend/scheduler/scheduler.h"

namespace trevanik::main {

void showAllDevices() {
    // The capture layer's device listing is called here once it exists.
}

StatusWindowHook buildStatusWindow(const ContextPtr& root,
                                   const std::shared_ptr<eventbus::EventBus>& bus) {
    // The window lives until the process ends; the program leaves through _exit.
    std::shared_ptr<gui::GUI> window = gui::GUI::New(root, *bus);
    StatusWindowHook hook;
    hook.addLogMessage = [window](std::string line) { window->AddLogMessage(std::move(line)); };
    hook.run = [window] { window->Run(); };
    return hook;
}

Result<std::vector<Service>> buildServices(const ContextPtr& root, const logger::LoggerPtr& log,
                                           const logger::LoggerPtr&, config::Config& config,
                                           eventbus::EventBus& bus) {
    // Constructed and returned in start order: media source manager, web server, OBS client,
    // scheduler.
    std::vector<Service> services;
    services.push_back(serviceOf("obsclient", "Stopping OBS client...",
                                 obsclient::OBSClient::New(root, log, config.OBS, bus)));
    services.push_back(
        serviceOf("scheduler", "Stopping scheduler...",
                  scheduler::Scheduler::New(root, log, config.Paths, config.Scheduler, bus)));
    return services;
}

}  // namespace trevanik::main
