#include "backend/logger/client_lines.h"

#include <utility>

#include <fmt/format.h>

namespace trevanik::logger {

namespace {

constexpr auto kBudgetPeriod = std::chrono::minutes(1);

bool continuationByte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

std::string clientText(std::string_view text) {
    if (text.size() <= kClientTextBytes) return std::string(text);
    std::size_t cut = kClientTextBytes;
    // Back to the start of the character that would be cut in two; at most three steps in UTF-8.
    for (int i = 0; i < 3 && cut > 0 && continuationByte(text[cut]); ++i) --cut;
    return fmt::format("{}… ({} bytes)", text.substr(0, cut), text.size());
}

LineBudget::LineBudget(LineBudgetLimits limits, Now now) : limits_(limits), now_(std::move(now)) {}

void LineBudget::roll(Clock::time_point now) {
    if (start_ && now - *start_ < kBudgetPeriod) return;
    start_ = now;
    lines_ = 0;
    bytes_ = 0;
    toTell_ += std::exchange(heldBack_, 0);
}

bool LineBudget::take(std::size_t bytes) {
    const auto now = now_ ? now_() : Clock::now();
    std::lock_guard lock(mu_);
    roll(now);
    if (lines_ < limits_.lines && bytes <= limits_.bytes - bytes_) {
        ++lines_;
        bytes_ += bytes;
        return true;
    }
    ++heldBack_;
    return false;
}

std::size_t LineBudget::heldBackToTell(bool all) {
    const auto now = now_ ? now_() : Clock::now();
    std::lock_guard lock(mu_);
    if (toTell_ == 0 && heldBack_ == 0) return 0;  // the usual case: nothing to say
    roll(now);
    if (all) toTell_ += std::exchange(heldBack_, 0);
    return std::exchange(toTell_, 0);
}

}  // namespace trevanik::logger
