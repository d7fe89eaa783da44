#include "backend/webserver/internal/net/limits.h"

#include <malloc.h>

#include <algorithm>
#include <vector>

namespace trevanik::webserver::net {

namespace {

// Connections open at once that count as a flood whose memory is worth giving back.
constexpr std::size_t kManyConnections = 256;
// Bytes held at once of bodies or messages whose memory is worth giving back once most have gone.
constexpr std::size_t kMuchMemory = 16 * 1024 * 1024;
// Bytes of large messages handled (their decoded form many times that) after which memory is
// given back.
constexpr std::size_t kMuchHandled = 1024 * 1024;
// A connection open this long, its request past the checks, gives its address standing: a console
// that reconnects (a reload, a lost network) within kStandingKept of its end keeps its place.
constexpr std::chrono::seconds kLongHeld{10};
constexpr std::chrono::minutes kStandingKept{5};
// Addresses whose standing is remembered after their connection ended.
constexpr std::size_t kStandingsRemembered = 1024;

}  // namespace

void ConnectionCounts::setGrace(std::chrono::milliseconds grace, Now now) {
    grace_ = grace;
    now_ = std::move(now);
}

ConnectionCounts::Admission ConnectionCounts::take(const Key& key, std::size_t maxTotal,
                                                   std::size_t maxPerAddress, bool judgeAtHeader) {
    Admission admission;
    // Destroyed after the lock is released, when it is not handed out.
    auto slot = std::make_unique<Slot>(this, key);
    const Clock::time_point at = now();
    std::lock_guard lock(mu_);
    slot->accepted_ = slot->since_ = at;
    const auto from = perAddress_.find(key);
    const bool full =
        total_ >= maxTotal || (from != perAddress_.end() && from->second.count >= maxPerAddress);
    if (judgeAtHeader && full) {
        if (waitingCount_ >= waitingMost(maxTotal)) {
            // A session may end between the choice and the lock: it is passed over.
            while (!admission.madeWay) {
                Slot* longest = firstOpen(waiting_);
                if (longest == nullptr) break;
                admission.madeWay = longest->connection_.lock();
                if (!admission.madeWay) continue;
                unlink(*longest);
                longest->gone_ = true;
                --waitingCount_;
                admission.waited = true;
            }
        }
        slot->waiting_ = true;
        append(waiting_, *slot);
        ++waitingCount_;
        admission.taken = Taken::Waiting;
        admission.slot = std::move(slot);
        return admission;
    }
    admission.taken = seat(*slot, maxTotal, maxPerAddress, at, admission);
    if (admission.taken == Taken::Yes) {
        admission.slot = std::move(slot);
    } else {
        slot->gone_ = true;
    }
    return admission;
}

ConnectionCounts::Taken ConnectionCounts::seat(Slot& slot, std::size_t maxTotal,
                                               std::size_t maxPerAddress, Clock::time_point at,
                                               Admission& admission) {
    const Key& key = slot.key_;
    const auto from = perAddress_.find(key);
    // A session may end between the choice and the lock: it gives its place back itself, and is
    // passed over the next time round.
    Slot* making = nullptr;
    const auto claim = [&](auto choose) {
        while (!admission.madeWay) {
            making = choose();
            if (making == nullptr) return false;
            admission.madeWay = making->connection_.lock();
        }
        return true;
    };
    if (from != perAddress_.end() && from->second.count >= maxPerAddress) {
        // Its own connection idle longest makes way: a client whose pool keeps spare kept-alive
        // connections still gets its request answered. Another address's never does.
        if (!claim([&] { return firstOpen(from->second.idle, slot.credentialed_); })) {
            return Taken::AddressFull;
        }
        admission.sameAddress = true;
    } else if (total_ >= maxTotal) {
        if (!claim([&] { return chooseMakingWay(key, at, slot.credentialed_); })) {
            return Taken::ServerFull;
        }
    }
    if (making != nullptr) {
        unlink(*making);
        making->gone_ = true;
        remember(*making, at);
        uncount(making->key_);
    }
    // Judged after its accept, it has no standing unless its address has one.
    const Clock::time_point standing = standingOf(key, at);
    slot.standing_ = standing < at ? standing : slot.accepted_;
    Address& address = perAddress_[key];
    ++address.count;
    peak_ = std::max(peak_, ++total_);
    // A new connection is idle until it has sent a whole request.
    slot.since_ = at;
    append(address.idle, slot);
    return Taken::Yes;
}

std::size_t ConnectionCounts::waitingMost(std::size_t maxTotal) {
    // A few browsers' worth of connections opened at once, and no more than a sixteenth of the
    // places beyond them.
    return std::max<std::size_t>(8, maxTotal / 16);
}

std::size_t ConnectionCounts::total() {
    std::lock_guard lock(mu_);
    return total_;
}

bool ConnectionCounts::mayMakeWay(const Slot& slot, bool credentialed) {
    return !slot.connection_.expired() && (credentialed || !slot.credentialed_);
}

Slot* ConnectionCounts::firstOpen(const SlotList& list, bool credentialed) {
    Slot* slot = list.oldest;
    while (slot != nullptr && !mayMakeWay(*slot, credentialed)) slot = slot->newer_;
    return slot;
}

Slot* ConnectionCounts::chooseMakingWay(const Key& key, Clock::time_point now, bool credentialed) {
    const auto own = perAddress_.find(key);
    const std::size_t ownCount = own == perAddress_.end() ? 0 : own->second.count;
    std::size_t most = 0;
    for (const auto& entry : perAddress_) most = std::max(most, entry.second.count);
    struct Candidate {
        Slot* slot = nullptr;
        bool untried = false;  // nothing in progress, nothing answered yet, no standing
        // Without the password where the new connection has given it.
        bool outsider = false;
        std::size_t count = 0;  // what its address holds
        // Accepted longer ago than the grace, or it has had its say: no longer new.
        bool settled = false;
        bool idle = false;
    };
    // Whether a makes way before b.
    const auto before = [](const Candidate& a, const Candidate& b) {
        if (a.untried != b.untried) return a.untried;
        if (a.outsider != b.outsider) return a.outsider;
        if (a.count != b.count) return a.count > b.count;
        // Of those that have done nothing, the one that has had the longest to do something.
        if (a.untried) return a.slot->accepted_ < b.slot->accepted_;
        if (a.settled != b.settled) return a.settled;
        if (a.idle != b.idle) return a.idle;
        return a.idle ? a.slot->since_ < b.slot->since_ : a.slot->standing_ > b.slot->standing_;
    };
    Candidate chosen;
    for (const auto& entry : perAddress_) {
        const Address& address = entry.second;
        // Those being answered are in neither list.
        for (const bool idle : {true, false}) {
            for (Slot* slot = (idle ? address.idle : address.busy).oldest; slot != nullptr;
                 slot = slot->newer_) {
                if (!mayMakeWay(*slot, credentialed)) continue;
                const Candidate candidate{slot,
                                          idle && slot->untried(),
                                          credentialed && !slot->credentialed_,
                                          address.count,
                                          slot->said_ || now - slot->accepted_ >= grace_,
                                          idle};
                // One that has done nothing makes way for anyone, else a crowd of addresses that
                // hold one place each and say nothing would keep every other address out; and one
                // without the password for one with it, however many addresses such a crowd has.
                if (!candidate.untried && !candidate.outsider) {
                    if (address.count <= ownCount) continue;
                    // An address's only connection that has come past the checks has its first
                    // request or message to make. One that has done nothing yet may make way
                    // whatever its age, and one that has had its say too: else a crowd that
                    // connects and waits, or fills every place within a console's first seconds,
                    // would push out whoever is past them.
                    if (!candidate.settled && address.count == 1) continue;
                }
                if (chosen.slot == nullptr || before(candidate, chosen)) chosen = candidate;
            }
        }
    }
    // The new connection's address holds as much as any: it makes room among its own, and only
    // with one that has nothing in progress.
    if (chosen.slot == nullptr && ownCount >= most && own != perAddress_.end()) {
        return firstOpen(own->second.idle, credentialed);
    }
    return chosen.slot;
}

ConnectionCounts::Clock::time_point ConnectionCounts::standingOf(const Key& key,
                                                                 Clock::time_point now) {
    Clock::time_point standing = now;
    if (const auto it = remembered_.find(key); it != remembered_.end()) {
        if (now - it->second.ended <= kStandingKept) {
            standing = it->second.since;
        } else {
            remembered_.erase(it);
        }
    }
    // A console reconnects before its lost connection has been noticed to end.
    if (const auto it = perAddress_.find(key); it != perAddress_.end()) {
        for (const SlotList* list : {&it->second.idle, &it->second.busy, &it->second.answering}) {
            for (const Slot* slot = list->oldest; slot != nullptr; slot = slot->newer_) {
                if (slot->shown_ && now - slot->standing_ >= kLongHeld) {
                    standing = std::min(standing, slot->standing_);
                }
            }
        }
    }
    return standing;
}

void ConnectionCounts::remember(const Slot& slot, Clock::time_point now) {
    if (!slot.shown_ || now - slot.standing_ < kLongHeld) return;
    const auto [it, added] = remembered_.try_emplace(slot.key_, Remembered{slot.standing_, now});
    if (!added) {
        const bool kept = now - it->second.ended <= kStandingKept;
        it->second.since = kept ? std::min(it->second.since, slot.standing_) : slot.standing_;
        it->second.ended = now;
        return;
    }
    if (remembered_.size() <= kStandingsRemembered) return;
    std::erase_if(remembered_,
                  [&](const auto& entry) { return now - entry.second.ended > kStandingKept; });
    if (remembered_.size() <= kStandingsRemembered) return;
    // Still full: the newest standing is forgotten, the one just added when it is that.
    remembered_.erase(std::max_element(
        remembered_.begin(), remembered_.end(),
        [](const auto& a, const auto& b) { return a.second.since < b.second.since; }));
}

bool ConnectionCounts::uncount(const Key& key) {
    --total_;
    auto it = perAddress_.find(key);
    if (it != perAddress_.end() && --it->second.count == 0) perAddress_.erase(it);
    if (peak_ < kManyConnections || total_ > peak_ / 8) return false;
    peak_ = total_;
    return true;
}

void ConnectionCounts::append(SlotList& list, Slot& slot) {
    slot.list_ = &list;
    slot.older_ = list.newest;
    slot.newer_ = nullptr;
    (slot.older_ ? slot.older_->newer_ : list.oldest) = &slot;
    list.newest = &slot;
}

void ConnectionCounts::unlink(Slot& slot) {
    SlotList* list = slot.list_;
    if (list == nullptr) return;
    (slot.older_ ? slot.older_->newer_ : list->oldest) = slot.newer_;
    (slot.newer_ ? slot.newer_->older_ : list->newest) = slot.older_;
    slot.older_ = slot.newer_ = nullptr;
    slot.list_ = nullptr;
}

void ConnectionCounts::place(Slot& slot, SlotList Address::*list) {
    unlink(slot);
    Address& address = perAddress_.at(slot.key_);
    slot.since_ = now();
    append(address.*list, slot);
}

Slot::~Slot() {
    bool subsided = false;
    {
        std::lock_guard lock(counts_->mu_);
        ConnectionCounts::unlink(*this);
        if (!gone_ && waiting_) {
            --counts_->waitingCount_;
        } else if (!gone_) {
            counts_->remember(*this, counts_->now());
            subsided = counts_->uncount(key_);
        }
    }
    // glibc keeps what the connections' threads freed in their arenas, a flood's worth of buffers,
    // until it is asked to give free pages back; once a flood is over that is worth a moment.
    if (subsided) giveBackMemory();
}

void Slot::attach(std::weak_ptr<Connection> connection) {
    std::lock_guard lock(counts_->mu_);
    connection_ = std::move(connection);
}

std::optional<ConnectionCounts::Admission> Slot::judge(bool credentialed, std::size_t maxTotal,
                                                       std::size_t maxPerAddress) {
    const ConnectionCounts::Clock::time_point at = counts_->now();
    std::lock_guard lock(counts_->mu_);
    credentialed_ = credentialed_ || credentialed;
    if (!waiting_ || gone_) return std::nullopt;
    ConnectionCounts::unlink(*this);
    waiting_ = false;
    --counts_->waitingCount_;
    ConnectionCounts::Admission admission;
    admission.taken = counts_->seat(*this, maxTotal, maxPerAddress, at, admission);
    // Never counted: its end gives nothing back.
    if (admission.taken != ConnectionCounts::Taken::Yes) gone_ = true;
    return admission;
}

bool Slot::moveTo(ConnectionCounts::SlotList ConnectionCounts::Address::*list, bool said) {
    if (gone_) return false;
    said_ = said_ || said;
    if (!waiting_) counts_->place(*this, list);
    return true;
}

void Slot::idle() {
    std::lock_guard lock(counts_->mu_);
    moveTo(&ConnectionCounts::Address::idle);
}

bool Slot::busy() {
    std::lock_guard lock(counts_->mu_);
    return moveTo(&ConnectionCounts::Address::busy);
}

bool Slot::answering(bool said) {
    std::lock_guard lock(counts_->mu_);
    return moveTo(&ConnectionCounts::Address::answering, said);
}

void Slot::answered() {
    std::lock_guard lock(counts_->mu_);
    if (gone_ || waiting_ || list_ != &counts_->perAddress_.at(key_).answering) return;
    counts_->place(*this, &ConnectionCounts::Address::busy);
}

void Slot::shown(bool said) {
    std::lock_guard lock(counts_->mu_);
    shown_ = true;
    said_ = said_ || said;
}

bool Slot::crowded(std::size_t maxPerAddress) {
    std::lock_guard lock(counts_->mu_);
    const auto it = counts_->perAddress_.find(key_);
    return it != counts_->perAddress_.end() && it->second.count * 4 > maxPerAddress * 3;
}

bool ByteBudget::take(std::size_t bytes, std::size_t limit) {
    std::lock_guard lock(mu_);
    if (bytes > limit || held_ > limit - bytes) return false;
    held_ += bytes;
    peak_ = std::max(peak_, held_);
    return true;
}

bool ByteBudget::give(std::size_t bytes) {
    std::lock_guard lock(mu_);
    held_ -= std::min(bytes, held_);
    if (peak_ < kMuchMemory || held_ > peak_ / 8) return false;
    peak_ = held_;
    return true;
}

ReceiveBudget::Taken ReceiveBudget::take(const ConnectionCounts::Key& key, std::size_t bytes,
                                         std::size_t limit, std::size_t share) {
    std::lock_guard lock(mu_);
    const auto it = perAddress_.find(key);
    const std::size_t held = it == perAddress_.end() ? 0 : it->second;
    if (bytes > share || held > share - bytes) return Taken::AddressFull;
    if (!total_.take(bytes, limit)) return Taken::Full;
    if (it == perAddress_.end()) {
        perAddress_.emplace(key, bytes);
    } else {
        it->second += bytes;
    }
    return Taken::Yes;
}

bool ReceiveBudget::give(const ConnectionCounts::Key& key, std::size_t bytes) {
    std::lock_guard lock(mu_);
    const auto it = perAddress_.find(key);
    if (it != perAddress_.end()) {
        it->second -= std::min(bytes, it->second);
        if (it->second == 0) perAddress_.erase(it);
    }
    return total_.give(bytes);
}

void giveBackMemory() {
    ::malloc_trim(0);
}

HandlingTurns::Ticket HandlingTurns::enter(std::size_t bytes, std::function<void()> go) {
    Ticket ticket = 0;
    {
        std::lock_guard lock(mu_);
        ticket = next_++;
        // Those waiting come first, so that a large message is not passed over for ever.
        const bool fits = held_ == 0 || (waiting_.empty() && held_ + bytes <= limit_);
        if (!fits) {
            waiting_.emplace(ticket, Waiting{bytes, std::move(go)});
            return ticket;
        }
        held_ += bytes;
        handled_.emplace(ticket, bytes);
    }
    go();
    return ticket;
}

void HandlingTurns::leave(Ticket ticket) {
    std::vector<std::function<void()>> due;
    bool giveBack = false;
    {
        std::lock_guard lock(mu_);
        if (waiting_.erase(ticket) > 0) return;
        const auto it = handled_.find(ticket);
        if (it == handled_.end()) return;
        held_ -= it->second;
        sinceGivenBack_ += it->second;
        handled_.erase(it);
        while (!waiting_.empty()) {
            auto next = waiting_.begin();
            if (held_ != 0 && held_ + next->second.bytes > limit_) break;
            held_ += next->second.bytes;
            handled_.emplace(next->first, next->second.bytes);
            due.push_back(std::move(next->second.go));
            waiting_.erase(next);
        }
        if (sinceGivenBack_ >= kMuchHandled) {
            sinceGivenBack_ = 0;
            giveBack = true;
        }
    }
    // What the last messages' handling freed, many times their size, before the next begin:
    // each thread keeps what it freed for itself otherwise, and the next may run on another.
    if (giveBack) giveBackMemory();
    for (auto& go : due) go();
}

}  // namespace trevanik::webserver::net
