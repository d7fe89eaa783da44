// Work for the UI thread: posted from any thread without waiting, run on the UI thread in posting
// order.
#pragma once

#include <deque>
#include <functional>
#include <mutex>

namespace trevanik::gui {

class PostQueue {
  public:
    using Task = std::function<void()>;

    // wake must arrange, without waiting, for drain() to run on the UI thread; it is called when
    // the queue stops being empty.
    explicit PostQueue(std::function<void()> wake) : wake_(std::move(wake)) {}

    void post(Task task);
    // UI thread: runs the tasks queued so far, oldest first. Tasks posted meanwhile wake it again.
    void drain();
    // Drops every queued task and every later post; wake is never called again.
    void close();

  private:
    std::mutex mu_;
    std::deque<Task> tasks_;
    std::function<void()> wake_;
    bool closed_ = false;
};

}  // namespace trevanik::gui
