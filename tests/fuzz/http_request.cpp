// The parts of a request that the server reads itself besides Host and Origin: the request target
// (its path decoded and cleaned) and Basic credentials. The first line is the target, the rest
// the Authorization value.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "backend/webserver/auth.h"
#include "backend/webserver/http_types.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace trevanik::webserver;
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto newline = input.find('\n');
    const std::string_view target = input.substr(0, newline);
    // A cleaned path is absolute and stays inside the root, however the target climbs.
    if (auto path = decodeRequestPath(target)) {
        const std::string& p = path.value();
        if (p.empty() || p.front() != '/') std::abort();
        if (p.find("/../") != std::string::npos || p.ends_with("/..")) std::abort();
    }
    if (newline != std::string_view::npos) (void)parseBasicAuth(input.substr(newline + 1));
    return 0;
}
