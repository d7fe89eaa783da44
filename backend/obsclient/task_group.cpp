#include "backend/obsclient/task_group.h"

#include <atomic>
#include <exception>

namespace trevanik::obsclient {

namespace {

void joinOrRelease(std::thread& thread) {
    // The last owner of a service may be one of its own tasks: that thread cannot join itself.
    if (thread.get_id() == std::this_thread::get_id()) {
        thread.detach();
    } else {
        thread.join();
    }
}

}  // namespace

void TaskGroup::spawn(std::function<void()> fn) {
    std::list<Task> finished;
    std::unique_lock lock(mu_);
    for (auto it = tasks_.begin(); it != tasks_.end();) {
        auto next = std::next(it);
        if (it->done->load()) finished.splice(finished.end(), tasks_, it);
        it = next;
    }
    auto done = std::make_shared<std::atomic<bool>>(false);
    tasks_.push_back(Task{std::thread([fn = std::move(fn), done, log = log_] {
                              try {
                                  fn();
                              } catch (const std::exception& e) {
                                  log->Error("Task failed", "error", Error(e.what()));
                              } catch (...) {
                                  log->Error("Task failed", "error", Error("unknown exception"));
                              }
                              done->store(true);
                          }),
                          done});
    lock.unlock();
    // Finished tasks have returned from fn; joining only waits for their thread to end.
    for (auto& task : finished) joinOrRelease(task.thread);
}

void TaskGroup::wait() {
    for (;;) {
        std::list<Task> all;
        {
            std::lock_guard lock(mu_);
            if (tasks_.empty()) return;
            all.swap(tasks_);
        }
        for (auto& task : all) joinOrRelease(task.thread);
    }
}

}  // namespace trevanik::obsclient
