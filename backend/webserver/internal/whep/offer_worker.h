// The thread on which the WHEP handler answers offers, one after another: each step of a new
// peer connection waits for the WebRTC stack's loop, which may be busy with other peers, and the
// server's few request threads must never wait for it.
#pragma once

#include <condition_variable>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>

namespace trevanik::webserver::whep {

class OfferWorker {
  public:
    OfferWorker();
    // stop()s.
    ~OfferWorker();
    OfferWorker(const OfferWorker&) = delete;
    OfferWorker& operator=(const OfferWorker&) = delete;

    // Queues the task; false, and nothing queued, once stop() has begun.
    bool post(std::function<void()> task);
    // Runs every task already queued, then ends the thread and waits for it. Not from a task.
    void stop();

  private:
    void run();

    std::mutex mu_;
    std::condition_variable queued_;
    std::deque<std::function<void()>> tasks_;
    bool stopping_ = false;
    std::thread thread_;
};

}  // namespace trevanik::webserver::whep
