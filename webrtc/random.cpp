#include "webrtc/random.h"

#include <random>

#include <fmt/format.h>
#include <openssl/rand.h>

namespace webrtc {

namespace {

void fill(unsigned char* out, std::size_t n) {
    if (RAND_bytes(out, static_cast<int>(n)) == 1) return;
    // These values need to be unpredictable enough not to collide, not to be secret.
    std::random_device rd;
    for (std::size_t i = 0; i < n; ++i) out[i] = static_cast<unsigned char>(rd());
}

}  // namespace

std::uint32_t randomU32() {
    unsigned char b[4];
    fill(b, sizeof b);
    return static_cast<std::uint32_t>(b[0]) << 24 | static_cast<std::uint32_t>(b[1]) << 16 |
           static_cast<std::uint32_t>(b[2]) << 8 | b[3];
}

std::uint64_t randomU63() {
    return (static_cast<std::uint64_t>(randomU32()) << 32 | randomU32()) >> 1;
}

std::string randomHex(std::size_t bytes) {
    std::string out;
    for (std::size_t i = 0; i < bytes; ++i) {
        unsigned char b;
        fill(&b, 1);
        out += fmt::format("{:02x}", b);
    }
    return out;
}

}  // namespace webrtc
