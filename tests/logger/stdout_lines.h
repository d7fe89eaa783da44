// What a block of a logger test prints on standard output (the console sink), split into lines.
#pragma once

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace trevanik::testing {

template <class F>
std::vector<std::string> stdoutLines(F&& f) {
    ::testing::internal::CaptureStdout();
    f();
    const std::string out = ::testing::internal::GetCapturedStdout();
    std::vector<std::string> lines;
    std::size_t start = 0;
    for (std::size_t nl; (nl = out.find('\n', start)) != std::string::npos; start = nl + 1) {
        lines.push_back(out.substr(start, nl - start));
    }
    return lines;
}

}  // namespace trevanik::testing
