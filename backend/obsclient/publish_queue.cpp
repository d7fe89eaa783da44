/*
 * Queued callbacks run oldest first on one draining thread at a time, with mu_ released while each
 * runs so that it may queue more.
 */
#include "backend/obsclient/publish_queue.h"

namespace trevanik::obsclient {

void PublishQueue::queue(std::function<void()> publish) {
    std::lock_guard lock(mu_);
    pending_.push_back(std::move(publish));
}

void PublishQueue::drain() {
    std::unique_lock lock(mu_);
    if (draining_) return;
    draining_ = true;
    while (!pending_.empty()) {
        std::function<void()> publish = std::move(pending_.front());
        pending_.pop_front();
        lock.unlock();
        try {
            publish();
        } catch (...) {
            lock.lock();
            draining_ = false;
            // Clearing the flag before rethrowing lets a later drain() publish what is still
            // queued.
            throw;
        }
        lock.lock();
    }
    draining_ = false;
}

}  // namespace trevanik::obsclient
