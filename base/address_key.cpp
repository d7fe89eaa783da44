#include "base/address_key.h"

#include <arpa/inet.h>

#include <algorithm>
#include <cstring>
#include <string>

namespace trevanik {

namespace {

constexpr std::array<unsigned char, 12> kMappedPrefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isMapped(const std::array<unsigned char, 16>& ipv6) {
    return std::equal(kMappedPrefix.begin(), kMappedPrefix.end(), ipv6.begin());
}

// The address part of an endpoint; the text itself when it names no port.
std::string_view addressPart(std::string_view text) {
    if (!text.empty() && text.front() == '[') {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return {};
        const std::string_view rest = text.substr(close + 1);
        if (!rest.empty() && rest.front() != ':') return {};
        return text.substr(1, close - 1);
    }
    // One colon: IPv4 with a port. More: IPv6 without brackets, which names no port.
    const auto colon = text.find(':');
    if (colon != std::string_view::npos && text.find(':', colon + 1) == std::string_view::npos) {
        return text.substr(0, colon);
    }
    return text;
}

}  // namespace

AddressKey addressKey(const std::array<unsigned char, 16>& ipv6) {
    AddressKey key = ipv6;
    if (!isMapped(ipv6)) std::fill(key.begin() + 8, key.end(), 0);
    return key;
}

std::optional<AddressKey> addressKeyOf(std::string_view text) {
    const std::string address(addressPart(text));
    if (address.find('\0') != std::string::npos) return std::nullopt;
    std::array<unsigned char, 16> bytes{};
    unsigned char v4[4];
    if (::inet_pton(AF_INET, address.c_str(), v4) == 1) {
        std::copy(kMappedPrefix.begin(), kMappedPrefix.end(), bytes.begin());
        std::memcpy(bytes.data() + 12, v4, sizeof v4);
    } else if (::inet_pton(AF_INET6, address.c_str(), bytes.data()) != 1) {
        return std::nullopt;
    }
    return addressKey(bytes);
}

std::string addressKeyText(const AddressKey& key) {
    char text[INET6_ADDRSTRLEN] = {};
    if (isMapped(key)) {
        ::inet_ntop(AF_INET, key.data() + 12, text, sizeof text);
        return text;
    }
    ::inet_ntop(AF_INET6, key.data(), text, sizeof text);
    return std::string(text) + "/64";
}

}  // namespace trevanik
