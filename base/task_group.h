// Threads owned by one object. Each task runs on a thread of its own and gets a stop token; the
// threads of ended tasks are joined as new tasks start; stop() asks every task to end and waits
// for them up to a time limit; the destructor joins whatever is left. Any thread may call any
// member.
//
// A task holds no owning reference to the group's owner: the owner joins from outside. Should
// the owner's last reference drop on one of the group's own threads all the same, that one thread
// (which cannot join itself) is joined by a process-wide joiner once it ends.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <stop_token>
#include <string>
#include <vector>

namespace trevanik {

class TaskGroup {
  public:
    using Task = std::function<void(std::stop_token)>;
    // Runs on the task's thread with the task's name and what the exception that ended it said.
    using FaultHandler = std::function<void(const std::string& task, const std::string& fault)>;
    using Duration = std::chrono::steady_clock::duration;

    explicit TaskGroup(FaultHandler onFault = {});
    // Asks every task to stop and joins them all.
    ~TaskGroup();
    TaskGroup(const TaskGroup&) = delete;
    TaskGroup& operator=(const TaskGroup&) = delete;

    // Runs fn on a new thread. False, and fn dropped without running, once stop() has begun.
    bool spawn(std::string name, Task fn);
    // Refuses new tasks, asks every task to stop and waits up to `limit` for them to end. Returns
    // the names of the tasks still running then; the destructor joins them.
    std::vector<std::string> stop(Duration limit);
    // Waits up to `limit` until no task runs (tasks started meanwhile included) and joins the
    // ended ones. Returns the names of the tasks still running.
    std::vector<std::string> wait(Duration limit);
    // Tasks started and not yet ended. A task that calls stop(), wait() or running() does not
    // count itself.
    std::size_t running() const;

  private:
    struct State;
    std::shared_ptr<State> state_;  // shared with the tasks, which may outlive this object
};

}  // namespace trevanik
