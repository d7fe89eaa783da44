// A source's address as a client gives it, in a committed program or a preview request: whether
// it names a remote resource (which decides how the program's input is set up in OBS), and its
// form in log lines, where user information, query, fragment and an RTMP stream key never show.
#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backend/obsclient/internal/switcher/address.h"
#include "backend/webserver/redact.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace trevanik;
    const std::string_view address(reinterpret_cast<const char*>(data), size);
    const bool remote = obsclient::switcher::isRemoteAddress(address);
    if (remote && address.find("://") == std::string_view::npos) std::abort();

    const std::string redacted = webserver::redactAddress(address);
    // Redacting changes neither what the address names (when it parses at all: a control
    // character in what is cut away makes it local) nor an address already redacted.
    const bool controls = std::any_of(address.begin(), address.end(), [](char c) {
        return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
    });
    if (!controls && obsclient::switcher::isRemoteAddress(redacted) != remote) std::abort();
    if (webserver::redactAddress(redacted) != redacted) std::abort();
    // Of user information only the word REDACTED is left.
    const auto scheme = redacted.find("://");
    if (scheme != std::string::npos) {
        const std::string_view rest = std::string_view(redacted).substr(scheme + 3);
        const std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
        const auto at = authority.rfind('@');
        if (at != std::string_view::npos && authority.substr(0, at) != "REDACTED") std::abort();
    }
    return 0;
}
