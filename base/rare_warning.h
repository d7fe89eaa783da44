// A warning that outside clients can set off many times a second: written at most once a minute,
// with how often it happened meanwhile, so a flood cannot flood the log too. Any thread.
#pragma once

#include <chrono>
#include <cstddef>
#include <mutex>
#include <optional>

namespace trevanik {

class RareWarning {
  public:
    // True when the line is due; times is then how often it happened since the last line.
    bool due(std::size_t& times);

  private:
    std::mutex mu_;
    std::optional<std::chrono::steady_clock::time_point> last_;
    std::size_t count_ = 0;
};

}  // namespace trevanik
