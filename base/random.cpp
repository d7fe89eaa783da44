/*
 * Makes random identifiers: it fills buffers from getrandom, looping because a call may return
 * fewer bytes than asked, and turns bytes into lower-case hex, high nibble first.
 */
#include "base/random.h"

#include <sys/random.h>

#include <cerrno>
#include <vector>

#include "base/os_error.h"

namespace trevanik {

Status randomBytes(std::span<std::uint8_t> out) {
    std::size_t got = 0;
    while (got < out.size()) {
        ssize_t n = ::getrandom(out.data() + got, out.size() - got, 0);
        // A signal interrupted the call; try again.
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return osError("getrandom");
        got += static_cast<std::size_t>(n);
    }
    return Status::success();
}

std::string hexText(std::span<const std::uint8_t> bytes) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * bytes.size());
    for (std::uint8_t b : bytes) {
        text += kHex[b >> 4];
        // Byte 0xa7 gives "a7": 0xa7 >> 4 = 10 picks 'a', and 0xa7 & 0x0f = 7 picks '7'.
        text += kHex[b & 0x0f];
    }
    return text;
}

Result<std::string> randomHex(std::size_t bytes) {
    std::vector<std::uint8_t> raw(bytes);
    if (auto got = randomBytes(raw); !got) return got.error();
    return hexText(raw);
}

}  // namespace trevanik
