// Turns for the start of web page previews. A page's browser keeps about a core busy for seconds
// while it starts, loads the page and paints it; page previews started beyond what the cores can
// do together share them until every one of them runs out of time. So at most one page preview
// for every core starts at once; the others wait for their turn in the order they came, and a
// preview's time to become ready counts from its turn.
#pragma once

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string_view>

#include "backend/webserver/internal/sourcepreview/timer_source.h"

namespace trevanik::webserver::sourcepreview {

// Whether the companion shows `sourceURI` as a web page (an address beginning with "http://" or
// "https://", in any case).
bool isWebPage(std::string_view sourceURI);

// Page previews that may start at once: one for every core this process may run on.
std::size_t defaultPageStarts();

class PageTurns {
  public:
    // At most `limit` turns (at least 1) are held at once; waits run on `timers`.
    PageTurns(std::size_t limit, std::shared_ptr<TimerSource> timers);

    class Turn;
    // Waits for a turn, first come first served, until `deadline` or the stop: a held turn, or
    // an empty one when the wait ended without.
    Turn take(const std::stop_token& stop, TimerSource::TimePoint deadline);

    std::size_t limit() const { return limit_; }

    // Gives its turn back when it goes (or when given back early).
    class Turn {
      public:
        Turn() = default;
        Turn(Turn&& other) noexcept : owner_(other.owner_) { other.owner_ = nullptr; }
        Turn& operator=(Turn&& other) noexcept;
        Turn(const Turn&) = delete;
        Turn& operator=(const Turn&) = delete;
        ~Turn() { release(); }

        explicit operator bool() const { return owner_ != nullptr; }
        void release();

      private:
        friend class PageTurns;
        explicit Turn(PageTurns* owner) : owner_(owner) {}
        PageTurns* owner_ = nullptr;
    };

  private:
    void giveBack();

    const std::size_t limit_;
    const std::shared_ptr<TimerSource> timers_;
    std::mutex mu_;
    std::condition_variable_any cv_;
    std::size_t held_ = 0;
    // The waiting previews' tickets, in the order they came.
    std::deque<std::uint64_t> waiting_;
    std::uint64_t nextTicket_ = 0;
};

}  // namespace trevanik::webserver::sourcepreview
