// How often browsers may commit a schedule: no faster than a person could, so that a flood of
// commits can neither keep the scheduler writing the file and putting programs on air nor hold up
// the consoles. A connection may commit 5 times in a row, then once every 2 s; an address (IPv6:
// its /64 network), all its connections together, 20 times in a row, then twice a second. A
// commit beyond either is refused before its schedule is decoded, with "commitError" and a text
// that says why.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>

#include "base/address_key.h"

namespace trevanik::webserver::websocket {

// So many at once, then one every `every`.
struct RateRule {
    int burst;
    std::chrono::milliseconds every;
};
inline constexpr RateRule kCommitsPerConnection{5, std::chrono::milliseconds(2000)};
inline constexpr RateRule kCommitsPerAddress{20, std::chrono::milliseconds(500)};

// The commits of one connection or one address so far, as a time: the moment by which they would
// all have been allowed one after the other. Only CommitRate looks into it.
class RateCount {
  private:
    friend class CommitRate;
    std::chrono::steady_clock::time_point due_{};
};

// Any thread.
class CommitRate {
  public:
    using Clock = std::chrono::steady_clock;
    // Where its time comes from; empty: the steady clock. Tests pass a clock they move.
    using Now = std::function<Clock::time_point()>;

    explicit CommitRate(Now now = {}) : now_(std::move(now)) {}

    // None when the commit may go ahead, and it is counted for the connection and its address;
    // otherwise the text of the refusal, and nothing is counted.
    std::optional<std::string> admit(RateCount& connection, const AddressKey& address);

  private:
    const Now now_;
    std::mutex mu_;
    std::map<AddressKey, RateCount> addresses_;  // those that have committed lately
    std::size_t sweepAt_ = 64;                   // forget the idle ones beyond this many
};

}  // namespace trevanik::webserver::websocket
