// Which failures of a program switch that fails again and again are logged: the first of its kind,
// then one every kInterval with the number held back since; a success, or another program or
// error, starts over.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>

#include "backend/eventbus/program.h"

namespace trevanik::obsclient {

class RepeatedFailures {
  public:
    using Clock = std::chrono::steady_clock;
    // Under a minute by more than a retry's pace and an attempt's own time (a wait for OBS to free
    // an input's name, a slow answer), so that the log never goes a minute without a line about
    // a switch that keeps failing and what is on air meanwhile.
    static constexpr Clock::duration kInterval = std::chrono::seconds(50);

    // Whether a failure of this switch may turn out to be held back: the same program failed last
    // and its failure was logged less than kInterval ago. Only then need its lines be held.
    bool mayHoldBack(const eventbus::ProgramPtr& target, Clock::time_point now) const;
    // No value: hold this failure back. A value: log it, with that many held back before it.
    std::optional<std::size_t> failed(const eventbus::ProgramPtr& target, const std::string& error,
                                      Clock::time_point now);
    void succeeded() { last_.reset(); }

  private:
    struct Failure {
        std::optional<std::string> programID;  // none: the switch to no program
        std::string error;
        Clock::time_point loggedAt;
        std::size_t heldBack = 0;
    };
    bool sameProgram(const eventbus::ProgramPtr& target) const;

    std::optional<Failure> last_;
};

}  // namespace trevanik::obsclient
