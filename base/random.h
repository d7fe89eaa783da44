// Random identifiers: bytes from the system's secure random source and their hexadecimal text.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>

#include "base/result.h"

namespace trevanik {

// Fills `out` from the kernel's random source; the error is the system's reason.
Status randomBytes(std::span<std::uint8_t> out);

// Two lower-case hexadecimal characters a byte.
std::string hexText(std::span<const std::uint8_t> bytes);

// 2*bytes lower-case hexadecimal characters of fresh random bytes.
Result<std::string> randomHex(std::size_t bytes);

}  // namespace trevanik
