// A page run's start step, as parvolet writes it on its standard error and trevanik reads it
// there: a line of its own, "[2026-01-02 03:04:05] [STEP ] page load (waiting for the page to
// arrive)", the time as all of parvolet's console lines give it.
#pragma once

#include <algorithm>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace trevanik {

// The time a step line begins with, "2026-01-02 03:04:05", is this long.
inline constexpr std::size_t kStepStampSize = 19;
// Step lines are short: a longer line is none, and a reader holds back no more of one.
inline constexpr std::size_t kMaxStepLine = 512;

namespace step_line_detail {
inline constexpr std::string_view kTag = "] [STEP ] ";
inline constexpr std::size_t kTagAt = 1 + kStepStampSize;
}  // namespace step_line_detail

// The whole line, its line feed included, for a time of kStepStampSize characters.
inline std::string stepLine(std::string_view stamp, std::string_view text) {
    std::string line;
    line.reserve(1 + stamp.size() + step_line_detail::kTag.size() + text.size() + 1);
    line.append("[").append(stamp).append(step_line_detail::kTag).append(text).append("\n");
    return line;
}

// Whether a line that begins with `start` may still turn out to be a step line as more of it
// comes.
inline bool mayBeStepLine(std::string_view start) {
    using step_line_detail::kTag;
    using step_line_detail::kTagAt;
    if (start.empty() || start.size() > kMaxStepLine || start[0] != '[') return false;
    if (start.size() <= kTagAt) return true;
    const std::size_t n = std::min(kTag.size(), start.size() - kTagAt);
    return start.substr(kTagAt, n) == kTag.substr(0, n);
}

// The step of a whole line (without its line feed; a carriage return before it is left off),
// or none when the line is no step line.
inline std::optional<std::string_view> stepOfLine(std::string_view line) {
    using step_line_detail::kTag;
    using step_line_detail::kTagAt;
    if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
    if (line.size() <= kTagAt + kTag.size() || !mayBeStepLine(line)) return std::nullopt;
    return line.substr(kTagAt + kTag.size());
}

}  // namespace trevanik
