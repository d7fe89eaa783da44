// Plain request and response records between the HTTP listener and the route handlers, so that
// only the listener itself depends on the HTTP library.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "backend/base/result.h"
#include "backend/webserver/internal/websocket/conn.h"

namespace trevanik::webserver {

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// First value of a header, matched without regard to letter case; empty when absent.
std::string_view headerValue(const HeaderList& headers, std::string_view name);
bool hasHeader(const HeaderList& headers, std::string_view name);

struct Request {
    std::string method;
    std::string target;  // as sent: path and query, still percent-encoded
    std::string path;    // decoded and cleaned ("/hls/preview-1/x.ts")
    HeaderList headers;
    std::string body;
    std::string remoteAddr;  // "ip:port", or "[ip]:port" for IPv6
    bool tls = false;

    std::string_view header(std::string_view name) const { return headerValue(headers, name); }
};

struct Response {
    int status = 200;
    HeaderList headers;
    std::string body;
    std::string_view staticBody;  // used instead of body when set (embedded files)

    void set(std::string name, std::string value);
    std::string_view content() const { return staticBody.data() ? staticBody : body; }
};

// A plain-text answer the way error pages are written: the text and one line feed.
Response textResponse(int status, std::string_view text);

// An absolute path with "." and ".." resolved and repeated slashes folded; a trailing slash kept.
std::string cleanPath(std::string_view path);
// The path of a request target, percent-decoded and cleaned; fails on a bad escape or a NUL byte.
Result<std::string> decodeRequestPath(std::string_view target);

class ResponseWriter {
  public:
    virtual ~ResponseWriter() = default;
    // Sends the answer; only the first call counts.
    virtual void send(Response response) = 0;
    // Answers the WebSocket handshake and hands over the connection; on failure an error answer
    // has already been sent.
    virtual Result<std::shared_ptr<websocket::Conn>> upgradeWebSocket() = 0;
};

using Handler = std::function<void(const Request&, ResponseWriter&)>;

}  // namespace trevanik::webserver
