#include "backend/webserver/internal/sourcepreview/page_places.h"

#include <sched.h>
#include <strings.h>

#include <algorithm>
#include <thread>

namespace trevanik::webserver::sourcepreview {

bool isWebPage(std::string_view sourceURI) {
    const auto startsWith = [&](std::string_view prefix) {
        return sourceURI.size() >= prefix.size() &&
               ::strncasecmp(sourceURI.data(), prefix.data(), prefix.size()) == 0;
    };
    return startsWith("http://") || startsWith("https://");
}

std::size_t defaultPagePlaces() {
    // The cores this process may run on (and its children with it), not all of the machine's.
    cpu_set_t set;
    CPU_ZERO(&set);
    unsigned cores = 0;
    if (::sched_getaffinity(0, sizeof set, &set) == 0) cores = CPU_COUNT(&set);
    if (cores == 0) cores = std::thread::hardware_concurrency();
    return std::max(1u, cores);
}

}  // namespace trevanik::webserver::sourcepreview
