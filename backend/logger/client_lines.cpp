#include "backend/logger/client_lines.h"

#include <algorithm>
#include <utility>

#include <fmt/format.h>

namespace trevanik::logger {

namespace {

constexpr auto kBudgetPeriod = std::chrono::minutes(1);
// A key that no address has.
constexpr const char* kOtherAddresses = "(other addresses)";

bool continuationByte(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

// Merges what one address had held back into the list, where the address has its place or at
// its end; a list that has `most` addresses already takes the rest under kOtherAddresses.
// Minutes whose counts were not told yet add up in it.
void merge(std::vector<HeldBack>& list, const HeldBack& held, std::size_t most) {
    auto at = std::find_if(list.begin(), list.end(),
                           [&](const HeldBack& h) { return h.address == held.address; });
    if (at == list.end() && list.size() >= most) {
        at = std::find_if(list.begin(), list.end(),
                          [](const HeldBack& h) { return h.address == kOtherAddresses; });
        if (at == list.end()) at = list.insert(list.end(), HeldBack{kOtherAddresses});
    } else if (at == list.end()) {
        at = list.insert(list.end(), HeldBack{held.address});
    }
    for (std::size_t k = 0; k < held.kinds.size(); ++k) at->kinds[k] += held.kinds[k];
    at->lines += held.lines;
}

}  // namespace

std::string clientText(std::string_view text) {
    if (text.size() <= kClientTextBytes) return std::string(text);
    std::size_t cut = kClientTextBytes;
    // Back to the start of the character that would be cut in two; at most three steps in UTF-8.
    for (int i = 0; i < 3 && cut > 0 && continuationByte(text[cut]); ++i) --cut;
    return fmt::format("{}… ({} bytes)", text.substr(0, cut), text.size());
}

std::string HeldBack::text() const {
    static constexpr std::array<std::pair<const char*, const char*>, 6> kNames = {{
        {"other line", "other lines"},
        {"connection", "connections"},
        {"commit", "commits"},
        {"preview", "previews"},
        {"request", "requests"},
        {"live-preview offer", "live-preview offers"},
    }};
    std::string out = address + ":";
    // The kinds first, then the lines that begin none.
    bool first = true;
    for (std::size_t k = 1; k <= kinds.size(); ++k) {
        const std::size_t i = k % kinds.size();
        if (kinds[i] == 0) continue;
        out += fmt::format("{} {} {}", first ? "" : ",", kinds[i],
                           kinds[i] == 1 ? kNames[i].first : kNames[i].second);
        first = false;
    }
    return out + " held back";
}

LineBudget::LineBudget(LineBudgetLimits limits, Now now) : limits_(limits), now_(std::move(now)) {}

std::size_t LineBudget::listed() const {
    // The addresses told apart and the one share of all others.
    return std::max(limits_.addresses, limits_.addresses + 1);
}

void LineBudget::roll(Clock::time_point now) {
    if (start_ && now - *start_ < kBudgetPeriod) return;
    start_ = now;
    lines_ = 0;
    bytes_ = 0;
    shares_.clear();
    firsts_.clear();
    previewFirsts_ = 0;
    for (const auto& h : held_) merge(toTell_, h, listed());
    held_.clear();
}

LineBudget::Share& LineBudget::shareOf(const std::string& key) {
    if (auto it = shares_.find(key); it != shares_.end()) return it->second;
    // Every address beyond those the minute tells apart counts as one: the map stays small
    // whatever number of addresses a crowd has.
    if (shares_.size() >= limits_.addresses) return shares_[kOtherAddresses];
    return shares_[key];
}

LineBudget::Firsts& LineBudget::firstsOf(const std::string& key) {
    if (auto it = firsts_.find(key); it != firsts_.end()) return it->second;
    if (firsts_.size() >= limits_.firsts) return firsts_[kOtherAddresses];
    return firsts_[key];
}

void LineBudget::holdBack(const std::string& key, Share& share, ClientKind kind) {
    if (share.heldAt == 0) {
        held_.push_back(HeldBack{shares_.count(key) ? key : kOtherAddresses});
        share.heldAt = held_.size();
    }
    HeldBack& h = held_[share.heldAt - 1];
    ++h.kinds[static_cast<std::size_t>(kind)];
    ++h.lines;
}

bool LineBudget::take(const ClientOf& from, std::size_t bytes) {
    const std::string key = from.address.text();
    const auto now = now_ ? now_() : Clock::now();
    std::lock_guard lock(mu_);
    roll(now);
    Share& share = shareOf(key);
    // What an address commits or previews first in a minute is always told, whatever it or
    // others have spent.
    bool always = false;
    if (from.kind == ClientKind::Commit) {
        always = !std::exchange(firstsOf(key).commitShown, true);
    } else if (from.kind == ClientKind::Preview) {
        Firsts& own = firstsOf(key);
        // Beyond the addresses whose first preview is told, the others have one among them.
        const bool counted = own.previewShown || previewFirsts_ < limits_.previewFirsts;
        Firsts& firsts = counted ? own : firsts_[kOtherAddresses];
        always = !std::exchange(firsts.previewShown, true);
        if (always && counted) ++previewFirsts_;
    }
    if (from.beganTold) {
        // A commit's outcome goes with its first line: both are told, or neither.
        always = *from.beganTold;
        if (!always) {
            holdBack(key, share, from.kind);
            return false;
        }
    }
    const bool ownShare =
        share.lines < limits_.addressLines && share.bytes + bytes <= limits_.addressBytes;
    const bool total = lines_ < limits_.lines && bytes_ + bytes <= limits_.bytes;
    // With the total spent, the addresses that took the most are held back, not those that
    // came later: each address is owed the total divided among the addresses of the minute.
    // The fair part shrinks as more come, and beyond those told apart they count as one: what
    // passes the total stays within about three times the total.
    const std::size_t active = shares_.size();
    const bool belowFairPart =
        share.lines * active < limits_.lines && share.bytes * active < limits_.bytes;
    const bool fits = ownShare && (total || belowFairPart);
    if (!fits && !always) {
        holdBack(key, share, from.kind);
        return false;
    }
    ++share.lines;
    share.bytes += bytes;
    ++lines_;
    bytes_ += bytes;
    return true;
}

std::vector<HeldBack> LineBudget::heldBackToTell(bool all) {
    const auto now = now_ ? now_() : Clock::now();
    std::lock_guard lock(mu_);
    if (toTell_.empty() && held_.empty()) return {};  // the usual case: nothing to say
    roll(now);
    if (all) {
        for (const auto& h : held_) merge(toTell_, h, listed());
        held_.clear();
        for (auto& [key, share] : shares_) share.heldAt = 0;
    }
    return std::exchange(toTell_, {});
}

}  // namespace trevanik::logger
