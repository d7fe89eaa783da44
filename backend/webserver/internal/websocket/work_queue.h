// Threads for the hub's work that may wait (bus publications and what their subscribers do, a
// preview stopped when its browser leaves), kept off the network threads: a fixed pool, and per
// connection a queue whose tasks run one at a time, in order. The pool serves the groups of tasks
// (the addresses of the connections) in turn, one task at a time, and each group's tasks in the
// order they came: so a connection's next task waits for a turn of every other address and of
// every other connection of its own, and one address's crowd never holds up another's task.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "backend/logger/logger.h"
#include "base/address_key.h"
#include "base/task_group.h"

namespace trevanik::webserver::websocket {

class WorkPool {
  public:
    WorkPool(int threads, logger::LoggerPtr log);
    // Runs what is queued, then joins the threads.
    ~WorkPool();
    WorkPool(const WorkPool&) = delete;
    WorkPool& operator=(const WorkPool&) = delete;

    // A task of the group (an address); each group has its turn in order, then goes to the back
    // of the line.
    void post(const AddressKey& group, std::function<void()> task);
    void post(std::function<void()> task) { post({}, std::move(task)); }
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

// Tasks of one connection: each starts after the one before has ended, as a task of the group (its
// address) in the pool, so that the next one goes behind those of the other connections.
class SerialQueue : public std::enable_shared_from_this<SerialQueue> {
  public:
    explicit SerialQueue(std::shared_ptr<WorkPool> pool, AddressKey group = {})
        : pool_(std::move(pool)), group_(group) {}
    void post(std::function<void()> task);

  private:
    void runNext();

    std::shared_ptr<WorkPool> pool_;
    const AddressKey group_;
    std::mutex mu_;
    std::deque<std::function<void()>> tasks_;
    bool running_ = false;
};

}  // namespace trevanik::webserver::websocket
