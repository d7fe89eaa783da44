// Reads one item from a capture reader with a time limit, so that a broken driver fails the test
// instead of hanging it.
#pragma once

#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <future>

namespace trevanik::testing {

template <class ReaderPtr>
auto readWithin(const ReaderPtr& reader, std::chrono::milliseconds limit) {
    auto f = std::async(std::launch::async, [reader] { return reader->Read(); });
    if (f.wait_for(limit) != std::future_status::ready) {
        ADD_FAILURE() << "nothing read within " << limit.count() << " ms";
        std::abort();  // the reading thread cannot be abandoned safely
    }
    return f.get();
}

}  // namespace trevanik::testing
