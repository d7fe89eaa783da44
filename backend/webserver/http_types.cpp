/*
 * Helpers behind the request and response records: header lookup and replacement that ignore
 * letter case, a plain-text answer, and turning a request target into a path. decodeRequestPath
 * drops the query and fragment, decodes percent escapes and refuses a NUL, then hands the result
 * to cleanPath, so an escaped ".." is resolved like a literal one.
 */
#include "backend/webserver/http_types.h"

#include <strings.h>
#include <unistd.h>

#include <vector>

namespace trevanik::webserver {

namespace {

// Sizes are compared first, so strncasecmp never reads past the end of either view.
bool equalFold(std::string_view a, std::string_view b) {
    return a.size() == b.size() && ::strncasecmp(a.data(), b.data(), a.size()) == 0;
}

// -1 for any other character, which decodeRequestPath takes as a bad escape.
int hexDigit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

}  // namespace

OpenFile::~OpenFile() {
    if (fd_ >= 0) ::close(fd_);
}

std::string_view headerValue(const HeaderList& headers, std::string_view name) {
    for (const auto& [key, value] : headers) {
        if (equalFold(key, name)) return value;
    }
    return {};
}

bool hasHeader(const HeaderList& headers, std::string_view name) {
    for (const auto& h : headers) {
        if (equalFold(h.first, name)) return true;
    }
    return false;
}

// Only the first field matching the name is replaced, keeping its spelling; later duplicates stay
// as they are.
void Response::set(std::string name, std::string value) {
    for (auto& h : headers) {
        if (equalFold(h.first, name)) {
            h.second = std::move(value);
            return;
        }
    }
    headers.emplace_back(std::move(name), std::move(value));
}

Response textResponse(int status, std::string_view text) {
    Response r;
    r.status = status;
    r.set("Content-Type", "text/plain; charset=utf-8");
    r.set("X-Content-Type-Options", "nosniff");
    r.body = std::string(text) + "\n";
    return r;
}

// ".." at the root is dropped, so the result never climbs above "/". Example: "/a/./b/../c//"
// keeps a and c, giving "/a/c/".
std::string cleanPath(std::string_view path) {
    if (path.empty()) return "/";
    std::vector<std::string_view> parts;
    std::size_t i = 0;
    // Runs up to i == size, so the part after the last slash is still seen.
    while (i <= path.size()) {
        std::size_t j = path.find('/', i);
        if (j == std::string_view::npos) j = path.size();
        std::string_view part = path.substr(i, j - i);
        if (part == "..") {
            if (!parts.empty()) parts.pop_back();
        } else if (!part.empty() && part != ".") {
            parts.push_back(part);
        }
        i = j + 1;
    }
    std::string out;
    for (auto p : parts) {
        out += '/';
        out += p;
    }
    // Only dots and slashes: "/" alone, without a second trailing slash.
    if (out.empty()) return "/";
    if (path.back() == '/') out += '/';
    return out;
}

Result<std::string> decodeRequestPath(std::string_view target) {
    std::string_view raw = target.substr(0, target.find_first_of("?#"));
    std::string decoded;
    decoded.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '%') {
            decoded += raw[i];
            continue;
        }
        // Both digits must exist and be hex, so "%4" at the end or "%zz" fails.
        int hi = i + 2 < raw.size() ? hexDigit(raw[i + 1]) : -1;
        int lo = hi >= 0 ? hexDigit(raw[i + 2]) : -1;
        if (lo < 0) return Error("invalid URL escape in request path");
        // "%41" gives 4*16+1 = 65.
        decoded += static_cast<char>(hi * 16 + lo);
        i += 2;
    }
    // Checked after decoding, since "%00" produces the NUL.
    if (decoded.find('\0') != std::string::npos) return Error("NUL byte in request path");
    return cleanPath(decoded);
}

}  // namespace trevanik::webserver
