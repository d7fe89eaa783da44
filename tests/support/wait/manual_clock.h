// A steady clock that moves only when the test moves it, for a component that takes its clock as
// a function: what the component does about time then happens in the order the test decides, on
// any machine. It also counts how often the component looked at it.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>

namespace trevanik::testing {

class ManualClock {
  public:
    using Clock = std::chrono::steady_clock;

    // The component's clock. It shares the state, so a thread of the component may still look at
    // it after the test has ended.
    std::function<Clock::time_point()> function() const {
        return [state = state_] {
            ++state->reads;
            return Clock::time_point(Clock::duration(state->elapsed.load()));
        };
    }
    void advance(Clock::duration by) { state_->elapsed += by.count(); }
    int reads() const { return state_->reads; }

  private:
    struct State {
        // Far from zero, so that an earlier time point is still a valid one.
        std::atomic<Clock::rep> elapsed{Clock::duration(std::chrono::hours(1)).count()};
        std::atomic<int> reads{0};
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace trevanik::testing
