/*
 * A bounded first-in first-out queue of events guarded by one mutex. push appends an event and
 * wakes one waiter. pop blocks until an event arrives, the queue closes or the context is
 * cancelled. close still lets the remaining events drain before pop reports the end.
 */
#include "backend/obsclient/internal/obsws/event_queue.h"

namespace trevanik::obsclient::obsws {

bool EventQueue::push(Event ev) {
    {
        std::lock_guard lock(mu_);
        if (closed_ || events_.size() >= capacity_) return false;
        events_.push_back(std::move(ev));
    }
    cv_.notify_one();
    return true;
}

void EventQueue::close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
    }
    cv_.notify_all();
}

bool EventQueue::closed() const {
    std::lock_guard lock(mu_);
    return closed_;
}

void EventQueue::wakeAll() {
    // Taking the lock orders the wake-up after a waiter's predicate check.
    { std::lock_guard lock(mu_); }
    cv_.notify_all();
}

std::optional<Event> EventQueue::pop(const Context& ctx) {
    std::unique_lock lock(mu_);
    cv_.wait(lock, [&] { return !events_.empty() || closed_ || ctx.cancelled(); });
    // Cancellation wins over queued events; an empty queue at this point can only mean the queue
    // was closed.
    if (ctx.cancelled() || events_.empty()) return std::nullopt;
    Event ev = std::move(events_.front());
    events_.pop_front();
    return ev;
}

}  // namespace trevanik::obsclient::obsws
