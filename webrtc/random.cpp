#include "webrtc/random.h"

#include <random>
#include <vector>

#include "base/byte_order.h"
#include "base/random.h"

namespace webrtc {

namespace {

void fill(std::span<std::uint8_t> out) {
    if (trevanik::randomBytes(out)) return;
    // These values need to be unpredictable enough not to collide, not to be secret.
    std::random_device rd;
    for (auto& b : out) b = static_cast<std::uint8_t>(rd());
}

}  // namespace

std::uint32_t randomU32() {
    std::uint8_t b[4];
    fill(b);
    return trevanik::bigendian::get32(b, 0);
}

std::uint64_t randomU63() {
    return (static_cast<std::uint64_t>(randomU32()) << 32 | randomU32()) >> 1;
}

std::string randomHex(std::size_t bytes) {
    std::vector<std::uint8_t> b(bytes);
    fill(b);
    return trevanik::hexText(b);
}

}  // namespace webrtc
