// One GLib main context run on a thread of its own: libnice's agents, the DTLS handshakes and the
// timers of every peer connection live on it.
#pragma once

#include <chrono>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

typedef struct _GMainContext GMainContext;
typedef struct _GMainLoop GMainLoop;
typedef struct _GSource GSource;

namespace webrtc {

// A timer of the loop; destroying the holder stops it (from any thread; a tick already running
// finishes).
class Timer {
  public:
    Timer() = default;
    explicit Timer(GSource* source) : source_(source) {}
    ~Timer() { reset(); }
    Timer(Timer&& other) noexcept : source_(std::exchange(other.source_, nullptr)) {}
    Timer& operator=(Timer&& other) noexcept;
    void reset();

  private:
    GSource* source_ = nullptr;
};

class MainLoop {
  public:
    // Starts the loop's thread; the loop runs until the object is destroyed.
    static std::shared_ptr<MainLoop> Start();
    // Quits and joins. Must not run on the loop's own thread.
    ~MainLoop();
    MainLoop(const MainLoop&) = delete;
    MainLoop& operator=(const MainLoop&) = delete;

    GMainContext* context() const { return context_; }
    bool onLoopThread() const;

    // Runs the task on the loop's thread after every task posted before it.
    void post(std::function<void()> task);
    // Runs the task on the loop's thread and waits for it; inline when called on that thread.
    void invoke(const std::function<void()>& task);

    // Calls tick every period on the loop's thread while it returns true.
    Timer addTimer(std::chrono::milliseconds period, std::function<bool()> tick);

  private:
    MainLoop();
    static int drain(void* self);

    GMainContext* context_;
    GMainLoop* loop_;
    std::thread thread_;
    std::thread::id threadId_;
    std::mutex mu_;
    std::deque<std::function<void()>> tasks_;
    bool drainScheduled_ = false;
};

}  // namespace webrtc
