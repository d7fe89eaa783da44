// Interrupt handling: SIGINT/SIGTERM, and SIGHUP (the parent has gone), wake a watcher thread
// that logs and raises `interrupted`.
#pragma once

#include <atomic>
#include <thread>

namespace parvolet {

// Set once the first interrupt or terminate signal has been handled; never reset.
extern std::atomic<bool> interrupted;

// Installs the handlers for SIGINT, then SIGTERM, then SIGHUP, and owns the thread that reacts to
// them. A handler itself only writes a byte to a pipe. Every signal after the first is taken as
// the first: a parent that ends sends SIGHUP as often as its threads end, and `timeout` sends its
// signal to the run and then to the run's group. The handlers stay installed until the process
// ends, so that a signal that comes while it ends is caught too.
class InterruptWatcher {
  public:
    InterruptWatcher();
    InterruptWatcher(const InterruptWatcher&) = delete;
    InterruptWatcher& operator=(const InterruptWatcher&) = delete;
    // Joins the thread; the handlers stay, and do nothing from then on.
    ~InterruptWatcher();

  private:
    void watch();

    int readFd_ = -1;
    std::thread thread_;
};

}  // namespace parvolet
