// The rules applied to every playlist the HLS muxer writes: only the duration lines may change.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>

#include "parvolet/playlist_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string playlist(reinterpret_cast<const char*>(data), size);
    const std::string once = parvolet::withValidTargetDuration(playlist);
    // A playlist that keeps the rules is left as it is.
    if (parvolet::withValidTargetDuration(once) != once) std::abort();
    return 0;
}
