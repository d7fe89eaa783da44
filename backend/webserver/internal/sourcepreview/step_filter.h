// The companion's standard error on its way to the kept tail. A page run tells each step of its
// start (display, browser start, page load, first picture) in a line of its own
// (base/step_line.h); those lines are kept apart, the latest as the run's step, so that the
// tail keeps what went wrong and a time-out can say where the run was.
#pragma once

#include <cstddef>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include "backend/webserver/internal/sourcepreview/limited_writer.h"

namespace trevanik::webserver::sourcepreview {

class StepFilter {
  public:
    explicit StepFilter(std::shared_ptr<LimitedWriter> tail) : tail_(std::move(tail)) {}

    // Bytes as the child wrote them, in any pieces.
    void Write(std::string_view bytes);
    // The output has ended: an unfinished line still held goes to the tail.
    void Finish();
    // The text of the latest step line; empty before the first.
    std::string step() const;
    const std::shared_ptr<LimitedWriter>& tail() const { return tail_; }

  private:
    void toTail(std::string_view bytes);

    std::shared_ptr<LimitedWriter> tail_;
    mutable std::mutex mu_;
    // The start of a line that may still turn out to be a step line.
    std::string held_;
    // The line being written has turned out not to be one: its rest goes straight on.
    bool passing_ = false;
    std::string step_;
};

}  // namespace trevanik::webserver::sourcepreview
