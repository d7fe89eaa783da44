// Which failures of a program switch that fails again and again are logged: the first of its kind,
// then at most one a minute with the number held back since; a success, or another program or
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
    static constexpr Clock::duration kInterval = std::chrono::minutes(1);

    // Whether a failure of this switch may turn out to be held back: the same program failed last
    // and its failure was logged less than a minute ago. Only then need its lines be held.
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
