#include "backend/webserver/internal/net/limits.h"

#include <malloc.h>

#include <algorithm>

namespace trevanik::webserver::net {

namespace {

// Connections open at once that count as a flood whose memory is worth giving back.
constexpr std::size_t kManyConnections = 256;

}  // namespace

ConnectionCounts::Key ConnectionCounts::keyOf(const boost::asio::ip::address& address) {
    namespace ip = boost::asio::ip;
    const ip::address_v6 v6 =
        address.is_v4() ? ip::make_address_v6(ip::v4_mapped, address.to_v4()) : address.to_v6();
    Key key = v6.to_bytes();
    if (!v6.is_v4_mapped()) std::fill(key.begin() + 8, key.end(), 0);
    return key;
}

ConnectionCounts::Admission ConnectionCounts::take(const Key& key, std::size_t maxTotal,
                                                   std::size_t maxPerAddress) {
    Admission admission;
    std::lock_guard lock(mu_);
    const auto from = perAddress_.find(key);
    if (from != perAddress_.end() && from->second >= maxPerAddress) {
        // Its own connection idle longest makes way: a client whose pool keeps spare kept-alive
        // connections still gets its request answered. Another address's never does.
        admission.madeWay = makeWay(&key);
        if (!admission.madeWay) {
            admission.taken = Taken::AddressFull;
            return admission;
        }
        admission.sameAddress = true;
    } else if (total_ >= maxTotal) {
        admission.madeWay = makeWay(nullptr);
        if (!admission.madeWay) return admission;
    }
    ++perAddress_[key];
    peak_ = std::max(peak_, ++total_);
    admission.taken = Taken::Yes;
    admission.slot = std::make_unique<Slot>(this, key);
    return admission;
}

std::shared_ptr<Connection> ConnectionCounts::makeWay(const Key* of) {
    // One whose session is already ending is passed over: it gives its place back itself.
    for (Slot* oldest = oldest_; oldest != nullptr; oldest = oldest->newer_) {
        if (of != nullptr && oldest->key_ != *of) continue;
        auto connection = oldest->connection_.lock();
        if (!connection) continue;
        unlink(*oldest);
        oldest->gone_ = true;
        uncount(oldest->key_);
        return connection;
    }
    return nullptr;
}

std::size_t ConnectionCounts::total() {
    std::lock_guard lock(mu_);
    return total_;
}

bool ConnectionCounts::uncount(const Key& key) {
    --total_;
    auto it = perAddress_.find(key);
    if (it != perAddress_.end() && --it->second == 0) perAddress_.erase(it);
    if (peak_ < kManyConnections || total_ > peak_ / 8) return false;
    peak_ = total_;
    return true;
}

void ConnectionCounts::unlink(Slot& slot) {
    if (!slot.linked_) return;
    (slot.older_ ? slot.older_->newer_ : oldest_) = slot.newer_;
    (slot.newer_ ? slot.newer_->older_ : newest_) = slot.older_;
    slot.older_ = slot.newer_ = nullptr;
    slot.linked_ = false;
}

Slot::~Slot() {
    bool subsided = false;
    {
        std::lock_guard lock(counts_->mu_);
        counts_->unlink(*this);
        if (!gone_) subsided = counts_->uncount(key_);
    }
    // glibc keeps what the connections' threads freed in their arenas, a flood's worth of buffers,
    // until it is asked to give free pages back; once a flood is over that is worth a moment.
    if (subsided) ::malloc_trim(0);
}

void Slot::attach(std::weak_ptr<Connection> connection) {
    std::lock_guard lock(counts_->mu_);
    connection_ = std::move(connection);
}

void Slot::idle() {
    std::lock_guard lock(counts_->mu_);
    if (gone_) return;
    counts_->unlink(*this);
    older_ = counts_->newest_;
    (older_ ? older_->newer_ : counts_->oldest_) = this;
    counts_->newest_ = this;
    linked_ = true;
}

bool Slot::busy() {
    std::lock_guard lock(counts_->mu_);
    counts_->unlink(*this);
    return !gone_;
}

bool Slot::crowded(std::size_t maxPerAddress) {
    std::lock_guard lock(counts_->mu_);
    const auto it = counts_->perAddress_.find(key_);
    return it != counts_->perAddress_.end() && it->second * 4 > maxPerAddress * 3;
}

bool ByteBudget::take(std::size_t bytes, std::size_t limit) {
    std::lock_guard lock(mu_);
    if (bytes > limit || held_ > limit - bytes) return false;
    held_ += bytes;
    return true;
}

void ByteBudget::give(std::size_t bytes) {
    std::lock_guard lock(mu_);
    held_ -= std::min(bytes, held_);
}

}  // namespace trevanik::webserver::net
