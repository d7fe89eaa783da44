#include "sorvane/pkg/uuid/uuid.h"

#include <array>
#include <cstdint>

#include "base/random.h"
#include "sorvane/pkg/errors/errors.h"

namespace sorvane::uuid {

std::string NewString() {
    std::array<std::uint8_t, 16> b{};
    if (!trevanik::randomBytes(b)) throw Fault("failed to read random bytes for a uuid");
    b[6] = static_cast<std::uint8_t>((b[6] & 0x0f) | 0x40);  // version 4
    b[8] = static_cast<std::uint8_t>((b[8] & 0x3f) | 0x80);  // RFC 4122 variant
    std::string s = trevanik::hexText(b);
    // Groups of 8-4-4-4-12 digits; dashes go in from the end so the earlier places stay put.
    for (std::size_t at : {20, 16, 12, 8}) s.insert(at, 1, '-');
    return s;
}

}  // namespace sorvane::uuid
