// The Host and Origin headers of a request: the first line of the input is the Host value, the
// rest the Origin value.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "backend/webserver/host_check.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace trevanik::webserver;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto newline = input.find('\n');
    const std::string_view hostText = input.substr(0, newline);
    const std::string_view originText =
        newline == std::string_view::npos ? std::string_view() : input.substr(newline + 1);
    static const AllowedHosts allowed({"console.example.org"});

    Request req;
    req.version = 11;
    req.headers.emplace_back("Host", std::string(hostText));
    (void)refuseForeignHost(req, allowed);
    auto host = parseHostAndPort(hostText);
    if (host) (void)allowed.allows(*host);
    auto origin = parseOrigin(originText);
    if (origin && host) {
        (void)isSameOrigin(*origin, *host, false);
        (void)isSameOrigin(*origin, *host, true);
    }
    return 0;
}
