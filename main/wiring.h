// Where trevanik's parts are plugged into the entry point: the device listing, the status window
// and the four services, each created in its fixed place of the start-up order.
#pragma once

#include <functional>
#include <memory>
#include <vector>

#include "backend/config/config.h"
#include "backend/eventbus/eventbus.h"
#include "backend/logger/logger.h"
#include "backend/scheduler/schedule_lock.h"
#include "base/context.h"
#include "base/result.h"
#include "main/app.h"

namespace trevanik::main {

// -list-devices: prints the capture devices. Nothing else exists yet when it runs.
void showAllDevices();

struct StatusWindowHook {
    logger::AddLogMessageFunc addLogMessage;  // the window's activity log; empty: none
    // The window's event loop on the main thread; returns when the window closes or the root
    // context ends. Without a window the program waits for the root context in its place.
    std::function<void()> run;
    // Sets what ends the program from inside run when the window's display goes away; it must
    // not return. The ERROR line naming the display goes through `log` first, tagged "gui".
    std::function<void(const logger::LoggerPtr& log, std::function<void()> end)> onDisplayLost;
};

// Builds the status window with the root context and the bus.
StatusWindowHook buildStatusWindow(const ContextPtr& root,
                                   const std::shared_ptr<eventbus::EventBus>& bus);

// Creates the media source manager, the web server, the OBS client and the scheduler, in that
// order, and returns them in their start order. A failure that must end the program (the
// embedded UI files) is logged by the hook itself and returned; the program then exits with 1.
// scheduleLock: the start's lock on the schedule file, which the scheduler moves along with it.
Result<std::vector<Service>> buildServices(
    const ContextPtr& root, const logger::LoggerPtr& log, const logger::LoggerPtr& mainLog,
    config::Config& config, eventbus::EventBus& bus,
    std::shared_ptr<scheduler::ScheduleFileLock> scheduleLock);

}  // namespace trevanik::main
