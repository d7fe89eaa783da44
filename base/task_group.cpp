#include "base/task_group.h"

#include <condition_variable>
#include <exception>
#include <list>
#include <mutex>
#include <thread>
#include <utility>

namespace trevanik {

namespace {

void joinLater(std::jthread thread);

}  // namespace

struct TaskGroup::State {
    // Whether a task has ended; written under the group's lock.
    struct Progress {
        bool ended = false;
    };

    struct Entry {
        std::string name;
        std::shared_ptr<Progress> progress;
        std::jthread thread;
    };

    std::mutex mu;
    std::condition_variable changed;
    std::list<Entry> entries;
    bool stopping = false;
    FaultHandler onFault;

    // Under mu: moves the entries of ended tasks into `out`.
    void takeEnded(std::list<Entry>& out) {
        for (auto it = entries.begin(); it != entries.end();) {
            auto next = std::next(it);
            if (it->progress->ended) out.splice(out.end(), entries, it);
            it = next;
        }
    }

    // Under mu: the entries that still run, the caller's own task left out.
    std::vector<std::string> stillRunning() const {
        std::vector<std::string> names;
        for (const auto& e : entries) {
            if (!e.progress->ended && e.thread.get_id() != std::this_thread::get_id()) {
                names.push_back(e.name);
            }
        }
        return names;
    }

    // Waits up to the deadline until only the caller's own task may still run; joins the ended.
    std::vector<std::string> waitUntil(std::chrono::steady_clock::time_point deadline) {
        std::list<Entry> ended;
        std::vector<std::string> names;
        {
            std::unique_lock lock(mu);
            changed.wait_until(lock, deadline, [&] { return stillRunning().empty(); });
            names = stillRunning();
            takeEnded(ended);
        }
        // Ended tasks have returned from their function; joining waits for the thread's exit.
        for (auto& e : ended) e.thread.join();
        return names;
    }

    static void run(const std::shared_ptr<State>& state, const std::string& name,
                    const std::shared_ptr<Progress>& progress, Task& fn, std::stop_token stop) {
        try {
            fn(std::move(stop));
        } catch (const std::exception& e) {
            if (state->onFault) state->onFault(name, e.what());
        } catch (...) {
            if (state->onFault) state->onFault(name, "unknown exception");
        }
        fn = nullptr;  // what the task owned goes before it counts as ended
        {
            std::lock_guard lock(state->mu);
            progress->ended = true;
        }
        state->changed.notify_all();
    }
};

namespace {

// The process-wide joiner of threads whose group ended on that very thread. Nothing stops it
// before the process ends, so it takes every thread handed to it.
void joinLater(std::jthread thread) {
    static TaskGroup joiner;
    auto held = std::make_shared<std::jthread>(std::move(thread));
    joiner.spawn("join", [held](std::stop_token) { held->join(); });
}

std::chrono::steady_clock::time_point deadlineAfter(TaskGroup::Duration limit) {
    auto now = std::chrono::steady_clock::now();
    if (limit > std::chrono::steady_clock::time_point::max() - now) {
        return std::chrono::steady_clock::time_point::max();
    }
    return now + limit;
}

}  // namespace

TaskGroup::TaskGroup(FaultHandler onFault) : state_(std::make_shared<State>()) {
    state_->onFault = std::move(onFault);
}

TaskGroup::~TaskGroup() {
    std::list<State::Entry> all;
    {
        std::lock_guard lock(state_->mu);
        state_->stopping = true;
        all.swap(state_->entries);
    }
    for (auto& e : all) e.thread.request_stop();
    for (auto& e : all) {
        if (e.thread.get_id() == std::this_thread::get_id()) {
            joinLater(std::move(e.thread));
        } else {
            e.thread.join();
        }
    }
}

bool TaskGroup::spawn(std::string name, Task fn) {
    std::list<State::Entry> ended;
    {
        std::lock_guard lock(state_->mu);
        if (state_->stopping) return false;
        state_->takeEnded(ended);
        auto progress = std::make_shared<State::Progress>();
        auto& entry = state_->entries.emplace_back(State::Entry{name, progress, {}});
        entry.thread = std::jthread([state = state_, name = std::move(name), progress,
                                     fn = std::move(fn)](std::stop_token stop) mutable {
            State::run(state, name, progress, fn, stop);
        });
    }
    for (auto& e : ended) e.thread.join();
    return true;
}

std::vector<std::string> TaskGroup::stop(Duration limit) {
    auto deadline = deadlineAfter(limit);
    std::vector<std::stop_source> stops;
    {
        std::lock_guard lock(state_->mu);
        state_->stopping = true;
        for (auto& e : state_->entries) stops.push_back(e.thread.get_stop_source());
    }
    // Outside the lock: a task's stop callbacks run here and may do real work.
    for (auto& s : stops) s.request_stop();
    return state_->waitUntil(deadline);
}

std::vector<std::string> TaskGroup::wait(Duration limit) {
    return state_->waitUntil(deadlineAfter(limit));
}

std::size_t TaskGroup::running() const {
    std::lock_guard lock(state_->mu);
    std::size_t n = 0;
    for (const auto& e : state_->entries) n += e.progress->ended ? 0 : 1;
    return n;
}

}  // namespace trevanik
