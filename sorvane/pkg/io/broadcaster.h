// Fan-out of one source reader to any number of readers, each at its own pace, without a thread
// of its own: claiming an item is a compare-and-swap, and no reader ever waits on a lock. The last
// `BufferSize` items stay in a ring. The reader that first asks for an item that does not exist yet
// reads it from the source itself (on its own thread) and publishes it; a reader asking for the
// item being read at that moment looks again every `PollDuration`; readers that are behind take
// their items from the ring. A reader more than `BufferSize` items behind skips to the oldest item
// still held.
//
// Items are untyped here (std::any); the video and audio broadcasters are typed fronts over it.
// Every reader of one item receives the same object and must treat it as read-only. Errors of the
// source travel as items: each reader receives an error once for that count, and the next Read
// asks the source again (a closed device reader keeps answering end-of-stream).
#pragma once

#include <any>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>

#include "sorvane/pkg/io/io.h"

namespace sorvane::io {

// The untyped reader. Broadcaster readers return no release function.
using Reader = TypedReader<std::any>;
using ReaderPtr = std::shared_ptr<Reader>;
using ReaderFunc = TypedReaderFunc<std::any>;

struct BroadcasterConfig {
    std::uint32_t BufferSize = 0;              // 0: 32 slots
    std::chrono::nanoseconds PollDuration{0};  // 0: 33 ms
    // Count of the first item; lets tests reach the 32-bit wrap-around without 2^32 reads.
    std::uint32_t FirstCount = 0;
};

// Applied to every item that has data before a reader returns it (the copy option).
using CopyFunc = std::function<std::any(const std::any&)>;

class Broadcaster {
  public:
    explicit Broadcaster(ReaderPtr source, std::optional<BroadcasterConfig> config = {});
    ~Broadcaster();
    Broadcaster(const Broadcaster&) = delete;
    Broadcaster& operator=(const Broadcaster&) = delete;

    // A new reader. Its first Read returns the item being read from the source at that moment or,
    // when none is, the next item; never an item published before it was made. One reader must
    // not be used by two threads at once; a reader needs no closing. The reader keeps the
    // broadcaster alive.
    ReaderPtr NewReader(CopyFunc copy = {});

    // Stores a new source; a read that has already taken the old source finishes with it.
    // An absent reader is refused with "Source can't be nil".
    Status ReplaceSource(ReaderPtr source);
    ReaderPtr Source() const;

  private:
    struct Ring;
    std::shared_ptr<Ring> ring_;
};

using BroadcasterPtr = std::shared_ptr<Broadcaster>;

}  // namespace sorvane::io
