// Text a client gave as log lines show it: cut to its first bytes (never half a character of
// UTF-8), and with every address in it, or in a request target, redacted.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backend/logger/client_lines.h"
#include "backend/webserver/redact.h"

namespace {

bool continuation(char c) {
    return (static_cast<unsigned char>(c) & 0xC0) == 0x80;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace trevanik;
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const std::string shown = logger::clientText(text);
    if (size <= logger::kClientTextBytes) {
        if (shown != text) std::abort();
    } else {
        // A beginning of the text, then its length.
        const auto cut = shown.rfind("… (");
        if (cut == std::string::npos || cut > logger::kClientTextBytes) std::abort();
        if (text.substr(0, cut) != std::string_view(shown).substr(0, cut)) std::abort();
        if (shown.substr(cut) != "… (" + std::to_string(size) + " bytes)") std::abort();
        // Cut before a character's first byte, unless the text is no UTF-8 there (a character
        // is four bytes at most).
        if (continuation(text[cut]) && cut + 3 != logger::kClientTextBytes) std::abort();
    }
    (void)webserver::redactText(text);
    (void)webserver::redactTarget(text);
    return 0;
}
