// What clients can make the log hold. Their text in a line is cut short, and the lines they can
// set off at will are held to a budget of lines and bytes a minute: each address has a share of
// its own, within one total for all, so that no mix of requests can flood the console or rotate
// the log file's history away, and no few addresses can hide what the others do.
#pragma once

#include <array>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/address_key.h"

namespace trevanik::logger {

// The most of one client-given text that a line shows.
inline constexpr std::size_t kClientTextBytes = 256;

// The text as a line shows it: whole when short, else its first kClientTextBytes (never half a
// character) followed by its full length, e.g. "abc… (204800 bytes)".
std::string clientText(std::string_view text);

// An operator's console sets off about 11 lines when it loads and 8 with each commit: a share holds
// what a busy operator does in a minute.
struct LineBudgetLimits {
    std::size_t lines = 400;  // all addresses together, a minute
    std::size_t bytes = 48 * 1024;
    std::size_t addressLines = 120;  // one address's share of them
    std::size_t addressBytes = 16 * 1024;
    // Addresses told apart in one minute; those that come later share one share.
    std::size_t addresses = 64;
    // Addresses whose first commit of a minute is told whatever was spent, so that a crowd
    // beyond those told apart does not use up a console's; those that come later have one
    // first commit among them.
    std::size_t firsts = 256;
    // Of those, the addresses whose first preview is told likewise: a preview's line, with the
    // address it fetches, is ten times a commit's, and the firsts, with the outcomes of the
    // commits, add no more than about 130 KiB a minute to the log. Those that come later have one
    // first preview among them.
    std::size_t previewFirsts = 64;
};

// What a client's line begins, counted when it is held back: the first line of a connection, a
// commit, a preview, a refused request or a live-preview offer. Any other line is a Line.
enum class ClientKind { Line, Connection, Commit, Preview, Request, Offer };

// Who set a line off: the client's address key, made when its connection was accepted (none
// when the line cannot know it), and what the line begins.
struct ClientOf {
    AddressKey address;
    ClientKind kind = ClientKind::Line;
    // Of a line that ends what an earlier line began (a commit's outcome ends its "Committing"
    // line): whether that one was told. It is told or held back with it, whatever was spent, so
    // that a commit is told whole or not at all.
    std::optional<bool> beganTold;
};

// What one address had held back.
struct HeldBack {
    std::string address;
    std::array<std::size_t, 6> kinds{};  // by ClientKind
    std::size_t lines = 0;
    // "127.66.6.6: 3 connections, 1 commit, 1 preview, 12 other lines held back".
    std::string text() const;
};

// The budget a minute for lines clients set off. Once the total is spent, an address that has used
// less than its fair part of it (the total divided among the addresses of the minute) is still
// told: the lines held back are those of the addresses that took the most. The first commit and
// the first preview of each address in a minute are never held back. Any thread.
class LineBudget {
  public:
    using Clock = std::chrono::steady_clock;
    // Where its time comes from; empty: the steady clock. Tests pass a clock they move.
    using Now = std::function<Clock::time_point()>;

    explicit LineBudget(LineBudgetLimits limits = {}, Now now = {});
    LineBudget(const LineBudget&) = delete;
    LineBudget& operator=(const LineBudget&) = delete;

    // True when a line of that many bytes from that client fits into this minute's budget,
    // which it then uses; false when it is to be held back (it is counted).
    bool take(const ClientOf& from, std::size_t bytes);
    // What was held back in minutes that are over, or with all also in this one, once by
    // address in the order they first held a line back: the caller says it.
    std::vector<HeldBack> heldBackToTell(bool all = false);

  private:
    struct Share {
        std::size_t lines = 0;
        std::size_t bytes = 0;
        std::size_t heldAt = 0;  // its place among what is to be told, plus one; 0: none
    };
    struct Firsts {
        bool commitShown = false;
        bool previewShown = false;
    };
    void roll(Clock::time_point now);
    std::size_t listed() const;
    Share& shareOf(const std::string& key);
    Firsts& firstsOf(const std::string& key);
    void holdBack(const std::string& key, Share& share, ClientKind kind);

    const LineBudgetLimits limits_;
    const Now now_;
    std::mutex mu_;
    std::optional<Clock::time_point> start_;  // of this minute
    std::size_t lines_ = 0;
    std::size_t bytes_ = 0;
    std::map<std::string, Share> shares_;   // this minute's; at most limits_.addresses and "others"
    std::map<std::string, Firsts> firsts_;  // this minute's; at most limits_.firsts and "others"
    std::size_t previewFirsts_ = 0;         // addresses whose first preview was told this minute
    std::vector<HeldBack> held_;            // this minute's, by address
    std::vector<HeldBack> toTell_;          // minutes that are over, by address
};

}  // namespace trevanik::logger
