// Random identifiers: SSRCs, sender and session ids. They never fail: when the system's source
// does, std::random_device stands in.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

namespace webrtc {

std::uint32_t randomU32();
std::uint64_t randomU63();
// 2*bytes lower-case hexadecimal characters.
std::string randomHex(std::size_t bytes);

}  // namespace webrtc
