// A thread of this process that waits, doing nothing, for as long as the object lasts: its number
// (a thread id) for tests of what takes a process number for a process.
#pragma once

#include <sys/types.h>
#include <unistd.h>

#include <condition_variable>
#include <mutex>
#include <thread>

namespace trevanik::testing {

class WaitingThread {
  public:
    WaitingThread() {
        thread_ = std::thread([this] {
            std::unique_lock lock(mutex_);
            id_ = ::gettid();
            changed_.notify_all();
            changed_.wait(lock, [this] { return done_; });
        });
        std::unique_lock lock(mutex_);
        changed_.wait(lock, [this] { return id_ != 0; });
    }
    WaitingThread(const WaitingThread&) = delete;
    WaitingThread& operator=(const WaitingThread&) = delete;
    ~WaitingThread() {
        {
            std::lock_guard lock(mutex_);
            done_ = true;
        }
        changed_.notify_all();
        thread_.join();
    }

    // The thread's id, which kill() takes as it takes a process number.
    pid_t id() const { return id_; }

  private:
    std::mutex mutex_;
    std::condition_variable changed_;
    pid_t id_ = 0;
    bool done_ = false;
    std::thread thread_;
};

}  // namespace trevanik::testing
