// Waiting for a file or folder to go: a preview's stop returns at once and its own thread
// removes the folder soon after.
#pragma once

#include <chrono>
#include <filesystem>
#include <thread>

namespace trevanik::testing {

inline bool waitGone(const std::filesystem::path& path,
                     std::chrono::milliseconds limit = std::chrono::seconds(3)) {
    const auto end = std::chrono::steady_clock::now() + limit;
    while (std::filesystem::exists(path)) {
        if (std::chrono::steady_clock::now() > end) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace trevanik::testing
