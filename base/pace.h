// Events that can come far faster than a person makes them (program switches that a flood of
// commits sets off), told at a person's pace: a burst of up to kBurst, then one every kInterval.
// The owner tells the others as a count. Not locked: its owner's lock guards it.
#pragma once

#include <chrono>
#include <optional>
#include <string>

namespace trevanik {

class Pace {
  public:
    using Clock = std::chrono::steady_clock;
    static constexpr int kBurst = 6;
    static constexpr Clock::duration kInterval = std::chrono::seconds(10);

    // Whether the event, happening now, is told whole. An event of the same key as the one before
    // (a retry of it) is always told and takes nothing of the pace.
    bool due(const std::optional<std::string>& key, Clock::time_point now);
    // Whether an event of a new key would be told now.
    bool allows(Clock::time_point now);
    // An event told whole outside the pace: it takes nothing of it, and the next event of the
    // same key is its retry.
    void toldAnyway(const std::optional<std::string>& key);

  private:
    void refill(Clock::time_point now);

    bool seen_ = false;
    std::optional<std::string> lastKey_;
    double credit_ = kBurst;  // events that may come at once
    std::optional<Clock::time_point> refilledAt_;
};

}  // namespace trevanik
