#include "backend/webserver/internal/websocket/work_queue.h"

#include <map>

namespace trevanik::webserver::websocket {

struct WorkPool::Shared {
    logger::LoggerPtr log;
    std::mutex mu;
    std::condition_variable cv;
    std::condition_variable idle;
    // The groups with tasks waiting, in the order of their turns, and each one's tasks in order.
    std::deque<AddressKey> turns;
    std::map<AddressKey, std::deque<std::function<void()>>> tasks;
    int running = 0;
    bool stopping = false;

    // With mu held and a task waiting: the next group's first task; the group goes to the back
    // of the line when it has more.
    std::function<void()> takeNext() {
        const AddressKey group = turns.front();
        turns.pop_front();
        auto waiting = tasks.find(group);
        std::function<void()> task = std::move(waiting->second.front());
        waiting->second.pop_front();
        if (waiting->second.empty()) {
            tasks.erase(waiting);
        } else {
            turns.push_back(group);
        }
        return task;
    }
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

void WorkPool::post(const AddressKey& group, std::function<void()> task) {
    {
        std::lock_guard lock(shared_->mu);
        auto& waiting = shared_->tasks[group];
        if (waiting.empty()) shared_->turns.push_back(group);
        waiting.push_back(std::move(task));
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
            shared->cv.wait(lock, [&] { return shared->stopping || !shared->turns.empty(); });
            if (shared->turns.empty()) return;
            task = shared->takeNext();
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
    pool_->post(group_, [self = shared_from_this()] { self->runNext(); });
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
            q.pool_->post(q.group_, [self = q.shared_from_this()] { self->runNext(); });
        }
    } next{*this};
    task();
}

}  // namespace trevanik::webserver::websocket
