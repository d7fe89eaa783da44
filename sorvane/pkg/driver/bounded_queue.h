// The hand-off queues between a device's capture thread and its reader: a fixed number of slots,
// a non-blocking and a waiting offer, and a close after which the reader drains what is left and
// then learns that the queue is closed.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace sorvane::driver {

template <class T>
class BoundedQueue {
  public:
    explicit BoundedQueue(std::size_t capacity) : capacity_(capacity) {}

    // Takes the item when there is room; never waits. False when full or closed.
    bool tryPush(T item) {
        {
            std::lock_guard lock(mu_);
            if (closed_ || items_.size() >= capacity_) return false;
            items_.push_back(std::move(item));
        }
        cv_.notify_all();
        return true;
    }

    // Waits for room. False (the item dropped) when the queue is closed or its pushes are
    // cancelled, also while waiting.
    bool pushWait(T item) {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return closed_ || cancelled_ || items_.size() < capacity_; });
        if (closed_ || cancelled_) return false;
        items_.push_back(std::move(item));
        lock.unlock();
        cv_.notify_all();
        return true;
    }

    // Releases every waiting and later pushWait.
    void cancelPushes() {
        {
            std::lock_guard lock(mu_);
            cancelled_ = true;
        }
        cv_.notify_all();
    }

    // Waits for the next item; nothing once the queue is closed and empty.
    std::optional<T> pop() {
        std::unique_lock lock(mu_);
        cv_.wait(lock, [this] { return closed_ || !items_.empty(); });
        if (items_.empty()) return std::nullopt;
        T item = std::move(items_.front());
        items_.pop_front();
        lock.unlock();
        cv_.notify_all();
        return item;
    }

    void close() {
        {
            std::lock_guard lock(mu_);
            closed_ = true;
        }
        cv_.notify_all();
    }

  private:
    const std::size_t capacity_;
    std::mutex mu_;
    std::condition_variable cv_;
    std::deque<T> items_;
    bool closed_ = false;
    bool cancelled_ = false;
};

}  // namespace sorvane::driver
