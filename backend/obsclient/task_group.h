// Threads a service starts for short-lived tasks: each is joined, either when a later task
// starts after it finished or when the owner waits for all of them.
#pragma once

#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <thread>

#include "backend/logger/logger.h"

namespace trevanik::obsclient {

class TaskGroup {
  public:
    explicit TaskGroup(logger::LoggerPtr log) : log_(std::move(log)) {}
    ~TaskGroup() { wait(); }
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Runs fn on a new thread; an exception that escapes it is logged.
    void spawn(std::function<void()> fn);
    // Joins every task, including tasks started while waiting. Never call it from a task.
    void wait();

  private:
    struct Task {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    logger::LoggerPtr log_;
    std::mutex mu_;
    std::list<Task> tasks_;
};

}  // namespace trevanik::obsclient
