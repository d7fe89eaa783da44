/*
 * Forwards the layer's task calls to one task group, created on first use, whose failure handler
 * logs each failed task with its name and fault.
 */
#include "sorvane/tasks.h"

#include "base/task_group.h"
#include "sorvane/pkg/logging/logging.h"

namespace sorvane {

namespace {

trevanik::TaskGroup& tasks() {
    static trevanik::TaskGroup group([](const std::string& task, const std::string& fault) {
        logging::NewLogger("sorvane").Errorf("task {} failed: {}", task, fault);
    });
    return group;
}

}  // namespace

void SpawnTask(std::string name, std::function<void(std::stop_token)> fn) {
    tasks().spawn(std::move(name), std::move(fn));
}

int RunningTasks() {
    return static_cast<int>(tasks().running());
}

std::vector<std::string> WaitForTasks(std::chrono::milliseconds limit) {
    return tasks().wait(limit);
}

}  // namespace sorvane
