// What every reader of the capture layer returns: an item, a release function and an error.
#pragma once

#include <functional>
#include <memory>

#include "sorvane/pkg/errors/errors.h"

namespace sorvane::io {

// Called once by the consumer when it is done with an item; may be empty.
using ReleaseFunc = std::function<void()>;

inline void noopRelease() {}

template <class T>
struct ReadResult {
    T data{};
    ReleaseFunc release;
    Status err;

    // The consumer's "done with it" call; safe when no release function was given.
    void Release() const {
        if (release) release();
    }
};

// A reader of items of type T: each Read waits for the next item. A consumer calls the release
// function, when there is one, once it is done with the item.
template <class T>
class TypedReader {
  public:
    virtual ~TypedReader() = default;
    virtual ReadResult<T> Read() = 0;
};

// Adapts a plain callable to the reader interface.
template <class T>
class TypedReaderFunc final : public TypedReader<T> {
  public:
    explicit TypedReaderFunc(std::function<ReadResult<T>()> fn) : fn_(std::move(fn)) {}
    ReadResult<T> Read() override { return fn_(); }

  private:
    std::function<ReadResult<T>()> fn_;
};

}  // namespace sorvane::io
