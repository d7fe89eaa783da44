/*
 * Parses Host and Origin header values into one canonical host-and-port form, so that different
 * spellings of the same address or name compare equal, and decides from that form whether a
 * request names this machine. parseHostAndPort does the parsing; parseOrigin, isSameOrigin and
 * refuseForeignHost build on it. AllowedHosts holds the names given to its constructor, which
 * ownHostNames can supply from the machine's name and hosts file. requireAllowedHost wraps a
 * handler so that refuseForeignHost runs first on every request, and a refusal is sent instead of
 * calling the handler.
 */
#include "backend/webserver/host_check.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <strings.h>
#include <unistd.h>

#include <algorithm>
#include <charconv>
#include <fstream>
#include <iterator>

#include "base/host_name.h"

namespace trevanik::webserver {

namespace {

// The address in the system's own text form, so that two spellings of one address compare equal.
std::optional<std::string> canonicalAddress(int family, std::string_view text) {
    // inet_pton needs a NUL-terminated string, hence the copy. The buffer is sized for IPv6, so it
    // also holds the four IPv4 bytes.
    const std::string s(text);
    unsigned char bytes[sizeof(in6_addr)];
    // Anything that is not a literal of the given family fails here, which is how parseHostAndPort
    // tells addresses from names. Example: for AF_INET6, "2001:DB8:0:0::0001" parses and is
    // written back as "2001:db8::1".
    if (::inet_pton(family, s.c_str(), bytes) != 1) return std::nullopt;
    char out[INET6_ADDRSTRLEN] = {};
    if (::inet_ntop(family, bytes, out, sizeof out) == nullptr) return std::nullopt;
    return std::string(out);
}

// Digits only; none at all is no port.
bool parsePort(std::string_view text, std::optional<int>& port) {
    // An empty port, as in "host:" or "[::1]:", leaves port unset and still counts as valid.
    if (text.empty()) return true;
    // At most five digits keeps the value within int, so from_chars cannot overflow and its result
    // needs no check. Signs and spaces are rejected here.
    if (text.size() > 5 || text.find_first_not_of("0123456789") != std::string_view::npos) {
        return false;
    }
    int value = 0;
    std::from_chars(text.data(), text.data() + text.size(), value);
    // Five digits still reach 99999, so "70000" is refused here; "0" is accepted.
    if (value > 65535) return false;
    port = value;
    return true;
}

int effectivePort(const std::optional<int>& port, std::string_view scheme) {
    if (port) return *port;
    return scheme == "https" ? 443 : 80;
}

// ASCII-only lowering, independent of the locale.
std::string lower(std::string_view s) {
    std::string out(s);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

}  // namespace

// Bracketed text is taken as IPv6. Otherwise the text up to the first colon is tried as IPv4 and
// then as a host name, so the first colon always splits host from port.
std::optional<HostAndPort> parseHostAndPort(std::string_view text) {
    HostAndPort out;
    std::string_view portText;
    if (text.starts_with('[')) {
        const auto close = text.find(']');
        if (close == std::string_view::npos) return std::nullopt;
        // Example: "[::1]:8080" gives host "::1", ipLiteral true and port 8080.
        auto address = canonicalAddress(AF_INET6, text.substr(1, close - 1));
        if (!address) return std::nullopt;
        out.host = std::move(*address);
        out.ipLiteral = true;
        std::string_view rest = text.substr(close + 1);
        if (!rest.empty()) {
            // Text after the closing bracket must be a port, so "[::1]x" is refused.
            if (rest.front() != ':') return std::nullopt;
            portText = rest.substr(1);
        }
    } else {
        const auto colon = text.find(':');
        // substr with npos takes the whole text, so "box" yields host "box" and no port text.
        const std::string_view host = text.substr(0, colon);
        if (colon != std::string_view::npos) portText = text.substr(colon + 1);
        if (auto address = canonicalAddress(AF_INET, host)) {
            out.host = std::move(*address);
            out.ipLiteral = true;
        } else if (isHostName(host)) {
            out.host = canonicalHostName(host);
        } else {
            return std::nullopt;
        }
    }
    if (!parsePort(portText, out.port)) return std::nullopt;
    return out;
}

std::optional<Origin> parseOrigin(std::string_view text) {
    // sep == 0 refuses a value with an empty scheme, such as "://box". "null" has no separator and
    // fails here too.
    const auto sep = text.find("://");
    if (sep == std::string_view::npos || sep == 0) return std::nullopt;
    Origin out;
    out.scheme = lower(text.substr(0, sep));
    // Scheme characters are checked after lowering, so "HTTP" passes as "http".
    if (out.scheme.find_first_not_of("abcdefghijklmnopqrstuvwxyz0123456789+-.") !=
        std::string::npos) {
        return std::nullopt;
    }
    // Everything after "://" must be a bare host with an optional port, by parseHostAndPort's
    // rules.
    auto host = parseHostAndPort(text.substr(sep + 3));
    if (!host) return std::nullopt;
    out.host = std::move(*host);
    return out;
}

bool isSameOrigin(const Origin& origin, const HostAndPort& host, bool tls) {
    const std::string_view scheme = tls ? "https" : "http";
    return origin.scheme == scheme && origin.host.ipLiteral == host.ipLiteral &&
           origin.host.host == host.host &&
           effectivePort(origin.host.port, origin.scheme) == effectivePort(host.port, scheme);
}

AllowedHosts::AllowedHosts(const std::vector<std::string>& names) {
    // localhost is always accepted, whatever the list holds.
    names_.insert("localhost");
    // Names are stored in canonical form so they compare with parseHostAndPort's output;
    // duplicates collapse in the set.
    for (const auto& name : names) names_.insert(canonicalHostName(name));
}

bool AllowedHosts::allows(const HostAndPort& host) const {
    // Every IP literal passes; only names are checked against the list.
    return host.ipLiteral || names_.count(host.host) > 0;
}

std::vector<std::string> ownHostNames(std::string_view hostName, std::string_view hostsFile) {
    // A machine name that is not a valid host name yields no names at all, not even from the hosts
    // file.
    if (!isHostName(hostName)) return {};
    const std::string full = canonicalHostName(hostName);
    // Example: a canonical "box.example.org" gives first "box" and the names "box.example.org",
    // "box" and "box.local". A name with no dot appears twice, and the sort and unique at the end
    // remove the copy.
    const std::string first = full.substr(0, full.find('.'));
    std::vector<std::string> names{full, first, first + ".local"};
    while (!hostsFile.empty()) {
        const auto end = hostsFile.find('\n');
        std::string_view line = hostsFile.substr(0, end);
        hostsFile = end == std::string_view::npos ? std::string_view() : hostsFile.substr(end + 1);
        // Comments run from '#' to the end of the line and are dropped before splitting.
        line = line.substr(0, line.find('#'));
        std::vector<std::string> fields;
        while (true) {
            const auto start = line.find_first_not_of(" \t\r");
            if (start == std::string_view::npos) break;
            line.remove_prefix(start);
            const auto stop = line.find_first_of(" \t\r");
            // Every field is canonicalised, the address included, but only the fields after the
            // first are ever used.
            fields.push_back(canonicalHostName(line.substr(0, stop)));
            if (stop == std::string_view::npos) break;
            line.remove_prefix(stop);
        }
        if (fields.size() < 2) continue;  // an address and at least one name
        const bool ours = std::any_of(fields.begin() + 1, fields.end(),
                                      [&](const auto& f) { return f == full || f == first; });
        if (!ours) continue;
        for (auto it = fields.begin() + 1; it != fields.end(); ++it) {
            // Fields that are not valid host names are skipped.
            if (isHostName(*it)) names.push_back(*it);
        }
    }
    // Sorting and then unique removes duplicates, such as a hosts-file name equal to the full
    // name.
    std::sort(names.begin(), names.end());
    names.erase(std::unique(names.begin(), names.end()), names.end());
    return names;
}

std::vector<std::string> ownHostNames() {
    char name[256] = {};
    // Passing one byte less than the size keeps the last byte of the zeroed buffer as a
    // terminator.
    if (::gethostname(name, sizeof name - 1) != 0) return {};
    // A missing or unreadable hosts file reads as empty text, leaving only the three names derived
    // from the host name.
    std::ifstream hosts("/etc/hosts");
    const std::string text((std::istreambuf_iterator<char>(hosts)),
                           std::istreambuf_iterator<char>());
    return ownHostNames(name, text);
}

std::optional<Response> refuseForeignHost(const Request& req, const AllowedHosts& allowed) {
    // Host headers are counted by case-insensitive name, so "host" and "HOST" both count.
    const auto count = std::count_if(req.headers.begin(), req.headers.end(), [](const auto& h) {
        return ::strcasecmp(h.first.c_str(), "Host") == 0;
    });
    if (count == 0) {
        // version holds major times ten plus minor, so 11 is HTTP/1.1. HTTP/1.0 requests without a
        // Host header pass on.
        if (req.version >= 11) {
            return textResponse(400, "400 Bad Request: missing required Host header");
        }
        return std::nullopt;
    }
    if (count > 1) return textResponse(400, "400 Bad Request: too many Host headers");
    // An empty value names no host either: it is as malformed as any other non-host.
    auto host = parseHostAndPort(req.header("Host"));
    if (!host) return textResponse(400, "400 Bad Request: malformed Host header");
    // A well-formed name absent from the list gets 403, which keeps it distinct from the 400 for
    // text that is no host at all.
    if (!allowed.allows(*host)) return textResponse(403, "403 Forbidden: host name not allowed");
    return std::nullopt;
}

Handler requireAllowedHost(AllowedHosts allowed, logger::LoggerPtr log, Handler next) {
    // The allowed set, the logger and the next handler are moved into the closure, which owns them
    // for as long as the handler lives.
    return [allowed = std::move(allowed), log = std::move(log), next = std::move(next)](
               const Request& req, Responder responder) {
        if (auto refused = refuseForeignHost(req, allowed)) {
            // Anyone may send this: not worth more than a debug line.
            log->ClientDebug({req.peer, logger::ClientKind::Request},
                             "Request refused for its Host header", "host", req.header("Host"),
                             "remoteAddr", req.remoteAddr, "status", refused->status);
            // The refusal is sent and next is never called for this request.
            responder.send(std::move(*refused));
            return;
        }
        next(req, std::move(responder));
    };
}

}  // namespace trevanik::webserver
