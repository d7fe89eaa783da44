#include "backend/obsclient/internal/switcher/address.h"

#include <algorithm>
#include <cctype>

namespace trevanik::obsclient::switcher {

bool isRemoteAddress(std::string_view uri) {
    // A URL with control characters does not parse, so it counts as local.
    if (std::any_of(uri.begin(), uri.end(), [](char c) {
            const auto u = static_cast<unsigned char>(c);
            return u < 0x20 || u == 0x7f;
        })) {
        return false;
    }
    // scheme = ALPHA *( ALPHA / DIGIT / "+" / "-" / "." ) ":"
    if (uri.empty() || !std::isalpha(static_cast<unsigned char>(uri[0]))) return false;
    std::size_t i = 1;
    while (i < uri.size() && (std::isalnum(static_cast<unsigned char>(uri[i])) || uri[i] == '+' ||
                              uri[i] == '-' || uri[i] == '.')) {
        ++i;
    }
    if (i >= uri.size() || uri[i] != ':') return false;
    std::string_view rest = uri.substr(i + 1);
    if (rest.substr(0, 2) != "//") return false;
    rest.remove_prefix(2);
    std::string_view authority = rest.substr(0, rest.find_first_of("/?#"));
    // The host keeps its port (":9000" alone is a host); user information does not count.
    if (auto at = authority.rfind('@'); at != std::string_view::npos) {
        authority.remove_prefix(at + 1);
    }
    return !authority.empty();
}

}  // namespace trevanik::obsclient::switcher
