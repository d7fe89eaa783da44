// A typed front over the untyped broadcaster: the video and audio broadcasters are instances.
#pragma once

#include <any>
#include <memory>
#include <optional>

#include "sorvane/pkg/io/broadcaster.h"

namespace sorvane::io {

// Item: the shared pointer type of the items; CopyBuffer: what the copy option copies into
// (StoreCopy).
template <class Item, class CopyBuffer>
class TypedBroadcaster {
  public:
    using ReaderPtr = std::shared_ptr<TypedReader<Item>>;
    using Result = ReadResult<Item>;

    // The source's release functions are dropped and never called: device readers hand out
    // items that own their storage.
    explicit TypedBroadcaster(ReaderPtr source, std::optional<BroadcasterConfig> config = {})
        : io_(untyped(std::move(source)), config) {}

    // Without copy every item is returned as published, one object shared by every reader.
    // With copy the reader owns a CopyBuffer and returns its copy of each item, valid until this
    // reader's next Read. The release function returned does nothing.
    ReaderPtr NewReader(bool copy) {
        CopyFunc copyFn;
        if (copy) {
            auto buffer = std::make_shared<CopyBuffer>();
            copyFn = [buffer](const std::any& data) -> std::any {
                return Item(buffer->StoreCopy(*itemOf(data)));
            };
        }
        return typed(io_.NewReader(std::move(copyFn)));
    }

    // An absent reader is refused with "Source can't be nil".
    Status ReplaceSource(ReaderPtr source) { return io_.ReplaceSource(untyped(std::move(source))); }

    // The current source, whose release function does nothing.
    ReaderPtr Source() const { return typed(io_.Source()); }

  private:
    static io::ReaderPtr untyped(ReaderPtr source) {
        if (!source) return nullptr;
        return std::make_shared<io::ReaderFunc>([source]() -> ReadResult<std::any> {
            auto r = source->Read();
            std::any data;
            if (r.data) data = r.data;
            return {std::move(data), {}, r.err};
        });
    }

    static ReaderPtr typed(io::ReaderPtr reader) {
        return std::make_shared<TypedReaderFunc<Item>>([reader]() -> Result {
            auto r = reader->Read();
            return {itemOf(r.data), noopRelease, r.err};
        });
    }

    static Item itemOf(const std::any& data) {
        return data.has_value() ? std::any_cast<Item>(data) : Item();
    }

    io::Broadcaster io_;
};

}  // namespace sorvane::io
