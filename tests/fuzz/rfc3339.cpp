// RFC 3339 times, as the schedule document and commits carry them: whatever parses prints back to
// a text that parses to the same instant and offset.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "base/gotime.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    auto parsed = trevanik::parseRFC3339(text);
    if (!parsed) return 0;
    const trevanik::GoTime t = parsed.value();
    (void)t.civil();
    (void)t.weekday();
    (void)t.local().civil();
    auto again = trevanik::parseRFC3339(trevanik::formatRFC3339Nano(t));
    if (!again || !(again.value() == t) || again.value().offsetSec() != t.offsetSec()) std::abort();
    return 0;
}
