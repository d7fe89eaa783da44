#include "backend/webserver/internal/websocket/work_queue.h"

namespace trevanik::webserver::websocket {

struct WorkPool::Shared {
    logger::LoggerPtr log;
    std::mutex mu;
    std::condition_variable cv;
    std::condition_variable idle;
    std::deque<std::function<void()>> tasks;
    int running = 0;
    bool stopping = false;
};

namespace {
thread_local const void* currentPool = nullptr;  // the pool whose task this thread runs
}

WorkPool::WorkPool(int threads, logger::LoggerPtr log) : shared_(std::make_shared<Shared>()) {
    shared_->log = std::move(log);
    for (int i = 0; i < std::max(1, threads); ++i) {
        threads_.spawn("websocket worker", [shared = shared_](std::stop_token) { run(shared); });
    }
}

// The task group then joins every thread once it has run what is queued.
WorkPool::~WorkPool() {
    endThreads();
}

std::vector<std::string> WorkPool::stop(TaskGroup::Duration limit) {
    endThreads();
    return threads_.stop(limit);
}

void WorkPool::endThreads() {
    {
        std::lock_guard lock(shared_->mu);
        shared_->stopping = true;
    }
    shared_->cv.notify_all();
}

void WorkPool::post(std::function<void()> task) {
    {
        std::lock_guard lock(shared_->mu);
        shared_->tasks.push_back(std::move(task));
    }
    shared_->cv.notify_one();
}

void WorkPool::waitIdle() {
    const int own = currentPool == shared_.get() ? 1 : 0;
    std::unique_lock lock(shared_->mu);
    shared_->idle.wait(lock, [&] { return shared_->tasks.empty() && shared_->running == own; });
}

void WorkPool::run(const std::shared_ptr<Shared>& shared) {
    currentPool = shared.get();
    bool ranOne = false;
    for (;;) {
        std::function<void()> task;
        {
            std::unique_lock lock(shared->mu);
            if (ranOne) --shared->running;
            ranOne = true;
            shared->idle.notify_all();
            shared->cv.wait(lock, [&] { return shared->stopping || !shared->tasks.empty(); });
            if (shared->tasks.empty()) return;
            task = std::move(shared->tasks.front());
            shared->tasks.pop_front();
            ++shared->running;
        }
        // A fault ends only its own task.
        try {
            task();
        } catch (const std::exception& e) {
            shared->log->Error("WebSocket task ended by a fault", "error", Error(e.what()));
        } catch (...) {
            shared->log->Error("WebSocket task ended by a fault", "error", Error("unknown fault"));
        }
        task = nullptr;  // what it held goes here, still inside the loop
    }
}

void SerialQueue::post(std::function<void()> task) {
    {
        std::lock_guard lock(mu_);
        tasks_.push_back(std::move(task));
        if (running_) return;
        running_ = true;
    }
    pool_->post([self = shared_from_this()] { self->runNext(); });
}

void SerialQueue::runNext() {
    std::function<void()> task;
    {
        std::lock_guard lock(mu_);
        task = std::move(tasks_.front());
        tasks_.pop_front();
    }
    struct Next {
        SerialQueue& q;
        ~Next() {
            {
                std::lock_guard lock(q.mu_);
                if (q.tasks_.empty()) {
                    q.running_ = false;
                    return;
                }
            }
            q.pool_->post([self = q.shared_from_this()] { self->runNext(); });
        }
    } next{*this};
    task();
}

}  // namespace trevanik::webserver::websocket
