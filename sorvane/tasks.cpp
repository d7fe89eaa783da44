#include "sorvane/tasks.h"

#include <atomic>
#include <thread>

#include "sorvane/pkg/logging/logging.h"

namespace sorvane {

namespace {
std::atomic<int> g_running{0};
}

void SpawnTask(std::string name, std::function<void()> fn) {
    g_running.fetch_add(1);
    std::thread([name = std::move(name), fn = std::move(fn)]() mutable {
        try {
            fn();
        } catch (const std::exception& e) {
            logging::NewLogger("sorvane").Errorf("task {} failed: {}", name, e.what());
        } catch (...) {
            logging::NewLogger("sorvane").Errorf("task {} failed: unknown exception", name);
        }
        fn = nullptr;  // release what the task owned before it counts as ended
        g_running.fetch_sub(1);
    }).detach();
}

int RunningTasks() {
    return g_running.load();
}

}  // namespace sorvane
