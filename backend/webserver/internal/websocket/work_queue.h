// Threads for the hub's work that may wait (bus publications and what their subscribers do, a
// preview stopped when its browser leaves), kept off the network threads: a fixed pool, and per
// connection a queue whose tasks run one at a time, in order.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/logger/logger.h"
#include "base/task_group.h"

namespace trevanik::webserver::websocket {

class WorkPool {
  public:
    WorkPool(int threads, logger::LoggerPtr log);
    // Runs what is queued, then joins the threads.
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    void post(std::function<void()> task);
    // Waits until nothing is queued and no task runs but the caller's own.
    void waitIdle();
    // Runs what is queued (and what its tasks queue), then ends the threads, waiting up to
    // `limit`; returns the names of the threads still running then. Tasks posted after the
    // threads have ended never run. Not from one of the pool's tasks.
    std::vector<std::string> stop(TaskGroup::Duration limit);

  private:
    // What the threads use: the last owner may let go on a pool thread, which then finishes
    // its loop after the pool has ended.
    struct Shared;
    static void run(const std::shared_ptr<Shared>& shared);
    // Each thread ends once nothing is queued.
    void endThreads();

    std::shared_ptr<Shared> shared_;
    TaskGroup threads_;  // last: joined before the rest goes
};

// Tasks of one connection: each starts after the one before has ended.
class SerialQueue : public std::enable_shared_from_this<SerialQueue> {
  public:
    explicit SerialQueue(std::shared_ptr<WorkPool> pool) : pool_(std::move(pool)) {}
    void post(std::function<void()> task);

  private:
    void runNext();

    std::shared_ptr<WorkPool> pool_;
    std::mutex mu_;
    std::deque<std::function<void()>> tasks_;
    bool running_ = false;
};

}  // namespace trevanik::webserver::websocket
