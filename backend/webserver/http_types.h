// Plain request and response records between the HTTP listener and the route handlers, so that
// only the listener itself depends on the HTTP library.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/address_key.h"
#include "base/result.h"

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
    std::string remoteAddr;  // "ip:port", or "[ip]:port" for IPv6, for log lines
    // The peer as every rule that counts clients counts it, made when its connection was
    // accepted.
    AddressKey peer;
    bool tls = false;
    unsigned version = 11;  // HTTP/1.1; 10 for HTTP/1.0
    // The body was over the server's limit and was not read (body is empty); the route answers
    // and the connection closes after that answer.
    bool bodyTooLarge = false;

    std::string_view header(std::string_view name) const { return headerValue(headers, name); }
};

// An open file, closed when the last holder lets go.
class OpenFile {
  public:
    explicit OpenFile(int fd) : fd_(fd) {}
    ~OpenFile();
    OpenFile(const OpenFile&) = delete;
    OpenFile& operator=(const OpenFile&) = delete;
    int fd() const { return fd_; }

  private:
    int fd_;
};

// Bytes of a file on disk, read in pieces while they are sent.
struct FileSlice {
    std::shared_ptr<const OpenFile> file;
    std::uint64_t offset = 0;
    std::uint64_t length = 0;
};

struct Response {
    int status = 200;
    HeaderList headers;
    std::string body;
    std::string_view staticBody;    // used instead of body when set (embedded files)
    std::optional<FileSlice> file;  // used instead of both when set (files on disk)

    void set(std::string name, std::string value);
    std::string_view content() const { return staticBody.data() ? staticBody : body; }
    std::uint64_t contentLength() const { return file ? file->length : content().size(); }
};

// A plain-text answer the way error pages are written: the text and one line feed.
Response textResponse(int status, std::string_view text);

// An absolute path with "." and ".." resolved and repeated slashes folded; a trailing slash kept.
std::string cleanPath(std::string_view path);
// The path of a request target, percent-decoded and cleaned; fails on a bad escape or a NUL byte.
Result<std::string> decodeRequestPath(std::string_view target);

}  // namespace trevanik::webserver
