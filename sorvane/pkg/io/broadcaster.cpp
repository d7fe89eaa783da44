#include "sorvane/pkg/io/broadcaster.h"

#include <mutex>
#include <thread>
#include <vector>

namespace sorvane::io {

namespace {

constexpr std::uint32_t kDefaultBufferSize = 32;
constexpr std::chrono::nanoseconds kDefaultPollDuration = std::chrono::milliseconds(33);
// Bit 63 of the state: a reader is reading the item of the low 32 bits from the source.
constexpr std::uint64_t kReading = std::uint64_t{1} << 63;

}  // namespace

struct Broadcaster::Ring {
    // One produced item; never changed once published.
    struct Data {
        std::any data;
        std::uint32_t count = 0;
        Status err;
    };

    // A reference replaced and read as a whole. The lock is held only for the pointer copy; nobody
    // ever waits on it for longer.
    template <class T>
    class SharedSlot {
      public:
        std::shared_ptr<T> load() const {
            std::lock_guard lock(mu_);
            return p_;
        }
        void store(std::shared_ptr<T> p) {
            std::lock_guard lock(mu_);
            p_.swap(p);
        }

      private:
        mutable std::mutex mu_;
        std::shared_ptr<T> p_;
    };

    std::atomic<std::uint64_t> state{0};
    std::vector<SharedSlot<const Data>> buffer;
    std::chrono::nanoseconds pollDuration{kDefaultPollDuration};
    SharedSlot<Reader> source;

    explicit Ring(std::uint32_t size) : buffer(size) {}

    // Reads item n from the source and publishes it; the caller has claimed n.
    std::shared_ptr<const Data> produce(std::uint32_t n) {
        auto src = source.load();
        if (!src) throw Fault("broadcaster read without a source");
        auto publish = [&](std::shared_ptr<const Data> d) {
            buffer[n % buffer.size()].store(d);
            state.exchange(static_cast<std::uint32_t>(n + 1));
            return d;
        };
        try {
            auto r = src->Read();
            return publish(std::make_shared<const Data>(Data{std::move(r.data), n, r.err}));
        } catch (const std::exception& e) {
            // Waiting readers must not look at a claim that nobody will ever publish.
            publish(std::make_shared<const Data>(Data{{}, n, Error(e.what())}));
            throw;
        }
    }

    // Item n (or the oldest one after it that the ring still holds) after another reader claimed n.
    std::shared_ptr<const Data> fetch(std::uint32_t n) {
        for (;;) {
            while (state.load() == (n | kReading)) std::this_thread::sleep_for(pollDuration);
            auto d = buffer[n % buffer.size()].load();
            if (d && d->count == n) return d;
            ++n;  // overwritten: step forward to the oldest item still held
        }
    }

    std::shared_ptr<const Data> read(std::uint32_t& counter) {
        std::uint32_t n = counter + 1;
        std::uint64_t expected = n;
        auto d = state.compare_exchange_strong(expected, n | kReading) ? produce(n) : fetch(n);
        counter = d->count;
        return d;
    }
};

Broadcaster::Broadcaster(ReaderPtr source, std::optional<BroadcasterConfig> config) {
    std::uint32_t size = kDefaultBufferSize;
    auto poll = kDefaultPollDuration;
    std::uint32_t first = 0;
    if (config) {
        if (config->BufferSize != 0) size = config->BufferSize;
        if (config->PollDuration.count() != 0) poll = config->PollDuration;
        first = config->FirstCount;
    }
    ring_ = std::make_shared<Ring>(size);
    ring_->pollDuration = poll;
    ring_->state.store(first);
    if (source) ring_->source.store(std::move(source));
}

Broadcaster::~Broadcaster() = default;

ReaderPtr Broadcaster::NewReader(CopyFunc copy) {
    auto ring = ring_;
    // Starts one before the item being produced (or the next one), so nothing older is returned.
    auto counter = static_cast<std::uint32_t>(ring->state.load()) - 1;
    return std::make_shared<ReaderFunc>(
        [ring, counter, copy = std::move(copy)]() mutable -> ReadResult<std::any> {
            auto d = ring->read(counter);
            if (copy && d->data.has_value()) return {copy(d->data), {}, d->err};
            return {d->data, {}, d->err};
        });
}

Status Broadcaster::ReplaceSource(ReaderPtr source) {
    if (!source) return Error("Source can't be nil");
    ring_->source.store(std::move(source));
    return {};
}

ReaderPtr Broadcaster::Source() const {
    return ring_->source.load();
}

}  // namespace sorvane::io
