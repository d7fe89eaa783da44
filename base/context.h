// Cancellation context: a tree of cancellable scopes with waits that wake on cancellation.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace trevanik {

class Context;
using ContextPtr = std::shared_ptr<Context>;

class Context : public std::enable_shared_from_this<Context> {
  public:
    using Clock = std::chrono::steady_clock;

    // A root context that only ends by cancel().
    static ContextPtr background();

    // A child ends when it is cancelled or when its parent ends.
    ContextPtr child();

    ~Context();
    Context(const Context&) = delete;
    Context& operator=(const Context&) = delete;

    void cancel();
    bool cancelled() const;
    // "context canceled" once cancelled; empty while the context is live.
    std::string err() const;

    // Waits up to d; returns true when the context ended (possibly before the call).
    bool waitFor(Clock::duration d) const;
    bool waitUntil(Clock::time_point t) const;
    void wait() const;

    // Calls cb once when the context ends (at once when it already has). The callback runs on the
    // cancelling thread and must not block. Dropping the registration unregisters it.
    class Registration {
      public:
        Registration() = default;
        Registration(Registration&&) noexcept;
        Registration& operator=(Registration&&) noexcept;
        ~Registration();
        void reset();

      private:
        friend class Context;
        Registration(std::weak_ptr<Context> ctx, std::uint64_t id)
            : ctx_(std::move(ctx)), id_(id) {}
        std::weak_ptr<Context> ctx_;
        std::uint64_t id_ = 0;
    };
    [[nodiscard]] Registration onCancel(std::function<void()> cb);

  private:
    Context() = default;
    void removeCallback(std::uint64_t id);

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    bool done_ = false;
    std::uint64_t nextId_ = 1;
    std::vector<std::pair<std::uint64_t, std::function<void()>>> callbacks_;
    Registration parentReg_;
};

}  // namespace trevanik
