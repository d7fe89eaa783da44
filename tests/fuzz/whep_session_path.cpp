// The path of a request to a live-preview session ("/whep/<id>", maybe with more after it), read
// back into the session's identifier as a DELETE does.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "backend/webserver/internal/whep/session_path.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    using namespace trevanik::webserver::whep;
    const std::string_view path(reinterpret_cast<const char*>(data), size);
    const std::string id = extractSessionID(path);
    // One path segment, from the path itself; its location leads back to it.
    if (id.find('/') != std::string::npos) std::abort();
    if (path.find(id) == std::string_view::npos) std::abort();
    if (extractSessionID(sessionLocation(id)) != id) std::abort();
    if (path.substr(0, 6) == "/whep/" && path.substr(0, 6 + id.size()) != sessionLocation(id)) {
        std::abort();
    }
    return 0;
}
