// Which Host names this server answers to, and whether an Origin is the server's own.
//
// A page of a foreign site whose DNS name its owner re-points at this machine ("DNS rebinding")
// is, to the browser, still of that site: it may read every answer it gets and open "/ws". So a
// request is served only when its Host header names this machine: an IP literal (rebinding needs
// a name), "localhost", one of the machine's own host names or a name the operator listed.
#pragma once

#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "backend/logger/logger.h"
#include "backend/webserver/http_types.h"
#include "backend/webserver/responder.h"

namespace trevanik::webserver {

struct HostAndPort {
    std::string host;  // a name in its canonical form, or an IP address as the system writes it
    bool ipLiteral = false;
    std::optional<int> port;
};

// "name", "name:port", "192.0.2.1:port" or "[2001:db8::1]:port"; nothing for any other text.
std::optional<HostAndPort> parseHostAndPort(std::string_view text);

struct Origin {
    std::string scheme;  // lower case
    HostAndPort host;
};

// An Origin header as browsers send it: scheme "://" host, an optional port and nothing else
// (no user, no path); nothing for "null" and any other text.
std::optional<Origin> parseOrigin(std::string_view text);

// Same scheme (https over TLS, else http), host and port, a port left out counting as its
// scheme's default.
bool isSameOrigin(const Origin& origin, const HostAndPort& host, bool tls);

class AllowedHosts {
  public:
    // "localhost" and the given names.
    explicit AllowedHosts(const std::vector<std::string>& names);
    bool allows(const HostAndPort& host) const;

  private:
    std::set<std::string> names_;
};

// This machine's own names, found without asking a name server: the host name, its first label,
// "<first label>.local" (multicast DNS) and every name of a hosts-file line that lists one of
// the first two.
std::vector<std::string> ownHostNames(std::string_view hostName, std::string_view hostsFile);
// The same from gethostname and /etc/hosts.
std::vector<std::string> ownHostNames();

// Nothing when the request may go on; otherwise its refusal: 400 for an HTTP/1.1 request without
// a Host header (HTTP/1.0 needs none), with several, or with one that is no host (an empty one
// included); 403 for a name that is not allowed.
std::optional<Response> refuseForeignHost(const Request& req, const AllowedHosts& allowed);

// Wraps every route: refused requests get their answer before anything else runs, Basic
// authentication included, so a foreign page never sees a password prompt.
Handler requireAllowedHost(AllowedHosts allowed, logger::LoggerPtr log, Handler next);

}  // namespace trevanik::webserver
