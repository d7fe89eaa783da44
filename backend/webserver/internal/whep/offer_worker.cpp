/*
 * Runs posted tasks one at a time, in the order they were posted, on a single thread started by
 * the constructor. post() appends under mu_ and wakes the thread; stop() sets stopping_, wakes it
 * and joins it.
 */
#include "backend/webserver/internal/whep/offer_worker.h"

#include <utility>

namespace trevanik::webserver::whep {

OfferWorker::OfferWorker() : thread_([this] { run(); }) {}

OfferWorker::~OfferWorker() {
    stop();
}

bool OfferWorker::post(std::function<void()> task) {
    {
        std::lock_guard lock(mu_);
        if (stopping_) return false;
        tasks_.push_back(std::move(task));
    }
    queued_.notify_one();
    return true;
}

void OfferWorker::stop() {
    {
        std::lock_guard lock(mu_);
        stopping_ = true;
    }
    queued_.notify_one();
    if (thread_.joinable()) thread_.join();
}

void OfferWorker::run() {
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(mu_);
            queued_.wait(lock, [&] { return stopping_ || !tasks_.empty(); });
            // Only an empty queue ends the loop, so tasks queued before stop() still run first.
            if (tasks_.empty()) return;
            task = std::move(tasks_.front());
            tasks_.pop_front();
        }
        task();
    }
}

}  // namespace trevanik::webserver::whep
