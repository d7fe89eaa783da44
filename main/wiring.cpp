#include "main/wiring.h"

namespace trevanik::main {

void showAllDevices() {
    // The capture layer's device listing is called here once it exists.
}

StatusWindowHook buildStatusWindow(const ContextPtr& root,
                                   const std::shared_ptr<eventbus::EventBus>&) {
    StatusWindowHook hook;
    hook.run = [root] { root->wait(); };
    return hook;
}

Result<std::vector<Service>> buildServices(const ContextPtr&, const logger::LoggerPtr&,
                                           const logger::LoggerPtr&, config::Config&,
                                           eventbus::EventBus&) {
    // In start order, each as serviceOf(name, "Stopping <name>...", X::New(...)):
    // media source manager, web server, OBS client, scheduler.
    return std::vector<Service>{};
}

}  // namespace trevanik::main
