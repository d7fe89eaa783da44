// The events of one connection, in arrival order; closed when the connection ends.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

#include "base/context.h"
#include "backend/obsclient/internal/obsws/protocol.h"

namespace trevanik::obsclient::obsws {

class EventQueue {
  public:
    explicit EventQueue(std::size_t capacity) : capacity_(capacity) {}

    // False when the queue is closed or full (the event is dropped).
    bool push(Event ev);
    // After close, later pops drain what is left and then report the end.
    void close();
    bool closed() const;

    // The next event; none when the queue is closed and drained, or when ctx ended first.
    std::optional<Event> pop(const Context& ctx);
    // Wakes every waiting pop so it can look at its context again.
    void wakeAll();

  private:
    mutable std::mutex mu_;
    std::condition_variable cv_;
    std::deque<Event> events_;
    std::size_t capacity_;
    bool closed_ = false;
};

}  // namespace trevanik::obsclient::obsws
