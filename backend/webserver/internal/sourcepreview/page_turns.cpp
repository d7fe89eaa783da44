/*
 * Decides which sources are web pages and how many page previews may start at once, and hands out
 * start turns in arrival order. take queues a ticket and waits until fewer than the limit are held
 * and its ticket is at the front of the queue; it then counts the turn held and returns a Turn,
 * which gives it back when released, reassigned or destroyed.
 */
#include "backend/webserver/internal/sourcepreview/page_turns.h"

#include <sched.h>
#include <strings.h>

#include <algorithm>
#include <thread>

namespace trevanik::webserver::sourcepreview {

bool isWebPage(std::string_view sourceURI) {
    const auto startsWith = [&](std::string_view prefix) {
        return sourceURI.size() >= prefix.size() &&
               ::strncasecmp(sourceURI.data(), prefix.data(), prefix.size()) == 0;
    };
    return startsWith("http://") || startsWith("https://");
}

std::size_t defaultPageStarts() {
    // The cores this process may run on (and its children with it), not all of the machine's.
    cpu_set_t set;
    CPU_ZERO(&set);
    unsigned cores = 0;
    // When the affinity query fails or reports no cores, hardware_concurrency is used; max keeps
    // at least one place, since that can also be 0.
    if (::sched_getaffinity(0, sizeof set, &set) == 0) cores = CPU_COUNT(&set);
    if (cores == 0) cores = std::thread::hardware_concurrency();
    return std::max(1u, cores);
}

PageTurns::PageTurns(std::size_t limit, std::shared_ptr<TimerSource> timers)
    : limit_(std::max<std::size_t>(1, limit)), timers_(std::move(timers)) {}

PageTurns::Turn PageTurns::take(const std::stop_token& stop, TimerSource::TimePoint deadline) {
    std::unique_lock lock(mu_);
    const std::uint64_t ticket = nextTicket_++;
    waiting_.push_back(ticket);
    const auto myTurn = [&] { return held_ < limit_ && waiting_.front() == ticket; };
    // A turn that comes at the same moment as the stop is refused.
    const bool got =
        timers_->waitUntil(lock, cv_, stop, deadline, myTurn) && !stop.stop_requested();
    // The ticket leaves the queue however the wait ended, so a waiter that timed out never holds
    // up those behind it.
    waiting_.erase(std::find(waiting_.begin(), waiting_.end(), ticket));
    if (got) ++held_;
    lock.unlock();
    // The next in line may be free to go now, or go on waiting at the front.
    cv_.notify_all();
    return got ? Turn(this) : Turn();
}

void PageTurns::giveBack() {
    {
        std::lock_guard lock(mu_);
        --held_;
    }
    cv_.notify_all();
}

PageTurns::Turn& PageTurns::Turn::operator=(Turn&& other) noexcept {
    if (this != &other) {
        // The turn held before the move is given back first.
        release();
        owner_ = other.owner_;
        other.owner_ = nullptr;
    }
    return *this;
}

void PageTurns::Turn::release() {
    if (owner_ == nullptr) return;
    owner_->giveBack();
    owner_ = nullptr;
}

}  // namespace trevanik::webserver::sourcepreview
