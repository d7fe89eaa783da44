#include "backend/gui/post_queue.h"

#include <utility>

namespace trevanik::gui {

void PostQueue::post(Task task) {
    std::lock_guard lock(mu_);
    if (closed_) return;
    tasks_.push_back(std::move(task));
    // Woken under the lock so that close() cannot race a wake of a receiver being torn down.
    if (tasks_.size() == 1) wake_();
}

void PostQueue::drain() {
    std::deque<Task> batch;
    {
        std::lock_guard lock(mu_);
        batch.swap(tasks_);
    }
    for (auto& task : batch) task();
}

void PostQueue::close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    tasks_.clear();
}

}  // namespace trevanik::gui
