/*
 * Throttles commits with one due time per connection and one per address: a commit moves each due
 * time one interval past the later of its old value and now, and is refused when that would put it
 * more than burst intervals ahead.
 */
#include "backend/webserver/internal/websocket/commit_rate.h"

#include <algorithm>

#include <fmt/format.h>

namespace trevanik::webserver::websocket {

namespace {

using Clock = CommitRate::Clock;

// Where the count would be with one more, when the rule allows it.
std::optional<Clock::time_point> oneMore(Clock::time_point due, const RateRule& rule,
                                         Clock::time_point now) {
    const Clock::time_point next = std::max(due, now) + rule.every;
    // Per connection: five commits at one instant push due to now+10 s; a sixth would need now+12
    // s, over the 10 s allowed, so it is refused until 2 s have passed.
    if (next - now > rule.burst * rule.every) return std::nullopt;
    return next;
}

std::string refusal(const char* whose, const RateRule& rule) {
    return fmt::format(
        "Too many commits from {}: at most {} in a row, then one every {} s; try again shortly",
        whose, rule.burst, std::chrono::duration<double>(rule.every).count());
}

}  // namespace

std::optional<std::string> CommitRate::admit(RateCount& connection, const AddressKey& address) {
    std::lock_guard lock(mu_);
    const Clock::time_point now = now_ ? now_() : Clock::now();
    const auto ownNext = oneMore(connection.due_, kCommitsPerConnection, now);
    if (!ownNext) return refusal("this connection", kCommitsPerConnection);
    if (addresses_.size() >= sweepAt_) {
        // An address whose due time has passed counts as fresh anyway, so dropping it changes no
        // answer.
        std::erase_if(addresses_, [&](const auto& entry) { return entry.second.due_ <= now; });
        sweepAt_ = std::max<std::size_t>(64, 2 * addresses_.size());
    }
    RateCount& shared = addresses_[address];
    const auto sharedNext = oneMore(shared.due_, kCommitsPerAddress, now);
    if (!sharedNext) return refusal("this address", kCommitsPerAddress);
    // Counted only after both checks pass.
    connection.due_ = *ownNext;
    shared.due_ = *sharedNext;
    return std::nullopt;
}

}  // namespace trevanik::webserver::websocket
