/*
 * Serves GET and HEAD requests for files held in memory by a FileTree or found below a folder on
 * disk. serveTree and serveFolder each resolve the path, describe the bytes as a Content and pass
 * it to serveContent. serveContent checks the method, answers conditional headers with 412 or 304,
 * picks a byte range from Range and If-Range, and sends either part of the memory or a FileSlice
 * of the open file. Disk lookups walk the path one component at a time from a descriptor of the
 * root, refusing ".." and symbolic links below it.
 */
#include "backend/webserver/static_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <optional>
#include <vector>

#include <fmt/format.h>

namespace trevanik::webserver {

namespace {

// Closes its descriptor when destroyed, and a negative value means there is nothing to close; it
// cannot be copied, so each descriptor is closed once.
struct FileDescriptor {
    int fd = -1;
    explicit FileDescriptor(int f) : fd(f) {}
    FileDescriptor(const FileDescriptor&) = delete;
    FileDescriptor& operator=(const FileDescriptor&) = delete;
    ~FileDescriptor() {
        if (fd >= 0) ::close(fd);
    }
};

// Formats t in UTC with the weekday, day, month, year, time and "GMT" layout that Last-Modified
// uses.
std::string httpDate(std::time_t t) {
    std::tm tm{};
    ::gmtime_r(&t, &tm);
    char buf[64];
    std::strftime(buf, sizeof buf, "%a, %d %b %Y %H:%M:%S GMT", &tm);
    return buf;
}

std::optional<std::time_t> parseHttpDate(std::string_view text) {
    std::tm tm{};
    std::string s(text);
    const char* end = ::strptime(s.c_str(), "%a, %d %b %Y %H:%M:%S GMT", &tm);
    // Only the exact layout counts: a trailing character after "GMT" makes the date unreadable.
    // timegm then reads the fields as UTC.
    if (end == nullptr || *end != '\0') return std::nullopt;
    return ::timegm(&tm);
}

std::string_view trim(std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
}

// Splits a comma list into trimmed items and drops empty ones: " a, ,b" gives "a" and "b".
std::vector<std::string_view> splitList(std::string_view list) {
    std::vector<std::string_view> out;
    while (!list.empty()) {
        auto comma = list.find(',');
        auto item = trim(list.substr(0, comma));
        if (!item.empty()) out.push_back(item);
        if (comma == std::string_view::npos) break;
        list.remove_prefix(comma + 1);
    }
    return out;
}

bool isWeak(std::string_view tag) {
    return tag.substr(0, 2) == "W/";
}
std::string_view opaque(std::string_view tag) {
    return isWeak(tag) ? tag.substr(2) : tag;
}

// Strong comparison for If-Match: "*" matches any content, while a weak tag never matches, and
// content without an ETag matches nothing but "*".
bool matchesStrong(std::string_view list, const std::string& etag) {
    for (auto tag : splitList(list)) {
        if (tag == "*" || (!etag.empty() && !isWeak(tag) && tag == etag)) return true;
    }
    return false;
}

// Weak comparison for If-None-Match: the "W/" prefix is ignored on both sides, so W/"v1" matches
// "v1".
bool matchesWeak(std::string_view list, const std::string& etag) {
    for (auto tag : splitList(list)) {
        if (tag == "*" || (!etag.empty() && opaque(tag) == opaque(etag))) return true;
    }
    return false;
}

// Bytes in memory (embedded files) or in an open file on disk.
struct Content {
    // Tree content leaves file empty and mtime unset. Disk content leaves data and etag empty, so
    // only "*" matches a disk file's ETag conditions and date conditions never apply to tree
    // content.
    std::string_view data;
    std::shared_ptr<const OpenFile> file;  // used instead of data when set
    std::size_t size = 0;
    std::string etag;                  // empty when the content has none
    std::optional<std::time_t> mtime;  // none for files on disk without one
};

// Whenever parseRange returns One, length is at least one byte and start + length never passes the
// size.
struct ByteRange {
    std::size_t start = 0;
    std::size_t length = 0;
};

// Whole serves everything with 200, One serves the range with 206, Unsatisfiable answers 416.
enum class RangeResult { Whole, One, Unsatisfiable };

bool parseNumber(std::string_view s, std::size_t& out) {
    // At most 18 digits keep the value under 10^18, which a 64-bit size_t holds without overflow.
    // An empty string, a sign or any other non-digit fails.
    if (s.empty() || s.size() > 18) return false;
    out = 0;
    for (char c : s) {
        if (c < '0' || c > '9') return false;
        out = out * 10 + static_cast<std::size_t>(c - '0');
    }
    return true;
}

// One range is served as 206; several are answered with the whole file, which the standard allows.
RangeResult parseRange(std::string_view header, std::size_t size, ByteRange& range) {
    constexpr std::string_view unit = "bytes=";
    // A unit other than "bytes" is treated as unsatisfiable, so it gets 416 rather than the whole
    // file.
    if (header.substr(0, unit.size()) != unit) return RangeResult::Unsatisfiable;
    auto ranges = splitList(header.substr(unit.size()));
    if (ranges.empty()) return RangeResult::Unsatisfiable;
    if (ranges.size() > 1) return RangeResult::Whole;
    auto requested = ranges.front();
    auto dash = requested.find('-');
    if (dash == std::string_view::npos) return RangeResult::Unsatisfiable;
    auto first = trim(requested.substr(0, dash));
    auto last = trim(requested.substr(dash + 1));
    std::size_t a = 0;
    std::size_t b = 0;
    // The suffix form "-n" asks for the last n bytes: "-500" of 1000 gives start 500 and length
    // 500. "-2000" is clamped to the whole file, while "-0" or an empty file cannot be satisfied.
    if (first.empty()) {
        if (!parseNumber(last, b) || b == 0 || size == 0) return RangeResult::Unsatisfiable;
        b = std::min(b, size);
        range = {size - b, b};
        return RangeResult::One;
    }
    // A start at or past the end fails, and "100-" runs to the last byte. "100-50" fails, and an
    // end past the file is clamped: "0-5000" of 1000 gives start 0 and length 1000.
    if (!parseNumber(first, a) || a >= size) return RangeResult::Unsatisfiable;
    if (last.empty()) {
        b = size - 1;
    } else if (!parseNumber(last, b) || b < a) {
        return RangeResult::Unsatisfiable;
    }
    b = std::min(b, size - 1);
    range = {a, b - a + 1};
    return RangeResult::One;
}

bool ifRangeHolds(std::string_view ifRange, const Content& c) {
    if (ifRange.empty()) return true;
    // An entity-tag value must be a strong tag equal to the ETag, so a weak one never allows a
    // range. Any other value is read as a date that must equal the modification time exactly; an
    // unreadable date fails.
    if (ifRange.front() == '"' || isWeak(ifRange)) {
        return !c.etag.empty() && !isWeak(ifRange) && ifRange == c.etag;
    }
    auto t = parseHttpDate(ifRange);
    return t && c.mtime && *t == *c.mtime;
}

void serveContent(const Request& req, const Responder& w, std::string_view name, const Content& c) {
    // Anything but GET or HEAD gets 405 with an Allow header before any condition is looked at.
    if (req.method != "GET" && req.method != "HEAD") {
        Response r = textResponse(405, "405 Method Not Allowed");
        r.set("Allow", "GET, HEAD");
        w.send(std::move(r));
        return;
    }
    Response r;
    // Validators are set first because the 412 and 304 answers reuse r and carry them too.
    if (!c.etag.empty()) r.set("ETag", c.etag);
    if (c.mtime) r.set("Last-Modified", httpDate(*c.mtime));

    auto ifMatch = req.header("If-Match");
    auto ifUnmodified = req.header("If-Unmodified-Since");
    // If-Unmodified-Since is consulted only without If-Match, and an unreadable date there is
    // ignored. Content changed after the given time fails with 412.
    if (!ifMatch.empty() ? !matchesStrong(ifMatch, c.etag)
                         : (!ifUnmodified.empty() && c.mtime && parseHttpDate(ifUnmodified) &&
                            *c.mtime > *parseHttpDate(ifUnmodified))) {
        r.status = 412;
        w.send(std::move(r));
        return;
    }
    auto ifNoneMatch = req.header("If-None-Match");
    auto ifModified = req.header("If-Modified-Since");
    // If-Modified-Since likewise counts only without If-None-Match. A weakly matching tag, or
    // content not changed since the given time, gives 304 with only the validators set.
    const bool notModified = !ifNoneMatch.empty()
                                 ? matchesWeak(ifNoneMatch, c.etag)
                                 : (!ifModified.empty() && c.mtime && parseHttpDate(ifModified) &&
                                    *c.mtime <= *parseHttpDate(ifModified));
    if (notModified) {
        r.status = 304;
        w.send(std::move(r));
        return;
    }

    r.set("Accept-Ranges", "bytes");
    r.set("Content-Type", contentTypeFor(name));
    ByteRange range{0, c.size};
    auto rangeHeader = req.header("Range");
    // When If-Range does not hold, the Range header is dropped and the whole content goes out with
    // 200.
    if (!rangeHeader.empty() && ifRangeHolds(req.header("If-Range"), c)) {
        switch (parseRange(rangeHeader, c.size, range)) {
            // Several ranges fall back to the full content with 200.
            case RangeResult::Whole: range = {0, c.size}; break;
            case RangeResult::Unsatisfiable: {
                Response bad = textResponse(416, "invalid range: failed to overlap");
                bad.set("Content-Range", fmt::format("bytes */{}", c.size));
                w.send(std::move(bad));
                return;
            }
            case RangeResult::One:
                r.status = 206;
                // The end is inclusive: start 500 with length 500 of 1000 gives "bytes
                // 500-999/1000".
                r.set("Content-Range", fmt::format("bytes {}-{}/{}", range.start,
                                                   range.start + range.length - 1, c.size));
                break;
        }
    }
    // Disk content goes out as a slice of the open file, tree content as the matching part of its
    // data.
    if (c.file) {
        r.file = FileSlice{c.file, range.start, range.length};
    } else {
        r.staticBody = c.data.substr(range.start, range.length);
    }
    w.send(std::move(r));
}

void notFound(const Responder& w) {
    w.send(textResponse(404, "404 page not found"));
}

// Splits a path on '/', dropping empty parts: "/a//b/" gives "a" and "b".
std::vector<std::string_view> components(std::string_view path) {
    std::vector<std::string_view> out;
    while (!path.empty()) {
        auto slash = path.find('/');
        auto part = path.substr(0, slash);
        if (!part.empty()) out.push_back(part);
        if (slash == std::string_view::npos) break;
        path.remove_prefix(slash + 1);
    }
    return out;
}

}  // namespace

std::string contentTypeFor(std::string_view name) {
    static const std::pair<std::string_view, std::string_view> kTypes[] = {
        {".html", "text/html; charset=utf-8"},
        {".htm", "text/html; charset=utf-8"},
        {".css", "text/css; charset=utf-8"},
        {".js", "text/javascript; charset=utf-8"},
        {".mjs", "text/javascript; charset=utf-8"},
        {".json", "application/json"},
        {".map", "application/json"},
        {".svg", "image/svg+xml"},
        {".png", "image/png"},
        {".jpg", "image/jpeg"},
        {".jpeg", "image/jpeg"},
        {".gif", "image/gif"},
        {".webp", "image/webp"},
        {".ico", "image/x-icon"},
        {".txt", "text/plain; charset=utf-8"},
        {".xml", "text/xml; charset=utf-8"},
        {".woff", "font/woff"},
        {".woff2", "font/woff2"},
        {".wasm", "application/wasm"},
        {".pdf", "application/pdf"},
        {".m3u8", "application/vnd.apple.mpegurl"},
        {".ts", "video/mp2t"},
        {".mp4", "video/mp4"},
    };
    // Only the last extension of the base name counts, compared in lower case. "x/Y.JS" is
    // JavaScript, while "a.tar.gz" and a name without a dot get octet-stream.
    auto slash = name.rfind('/');
    auto base = slash == std::string_view::npos ? name : name.substr(slash + 1);
    auto dot = base.rfind('.');
    if (dot != std::string_view::npos) {
        std::string ext(base.substr(dot));
        std::transform(ext.begin(), ext.end(), ext.begin(),
                       [](unsigned char ch) { return static_cast<char>(std::tolower(ch)); });
        for (const auto& [e, type] : kTypes) {
            if (e == ext) return std::string(type);
        }
    }
    return "application/octet-stream";
}

void serveTree(const FileTree& tree, std::string_view path, const Request& req,
               const Responder& w) {
    while (!path.empty() && path.front() == '/') path.remove_prefix(1);
    while (!path.empty() && path.back() == '/') path.remove_suffix(1);
    // Slashes at both ends are stripped first, so "/docs/" is looked up as "docs" and, if that is
    // a folder, served as "docs/index.html".
    std::string name(path);
    if (name.empty() || tree.isDir(name)) name = name.empty() ? "index.html" : name + "/index.html";
    const TreeFile* file = tree.file(name);
    if (file == nullptr) {
        notFound(w);
        return;
    }
    // Tree content carries the tree's ETag and no modification time.
    serveContent(req, w, name, Content{file->data, nullptr, file->data.size(), file->etag, {}});
}

void serveFolder(const std::string& root, std::string_view path, const Request& req,
                 const Responder& w) {
    auto parts = components(path);
    // An empty path, such as "/hls/" itself, is refused rather than listed.
    if (parts.empty()) {
        notFound(w);  // the folder itself: no listing
        return;
    }
    // The root is opened without O_NOFOLLOW; only what lies below it is checked for links.
    auto dir =
        std::make_unique<FileDescriptor>(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir->fd < 0) {
        notFound(w);
        return;
    }
    // Each folder below the root is opened relative to the one before with O_NOFOLLOW and
    // O_DIRECTORY. A symbolic link, a file or ".." anywhere on the way therefore gives 404, and
    // replacing dir closes the previous descriptor.
    for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
        if (parts[i] == "..") {
            notFound(w);
            return;
        }
        std::string part(parts[i]);
        auto next = std::make_unique<FileDescriptor>(
            ::openat(dir->fd, part.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (next->fd < 0) {
            notFound(w);
            return;
        }
        dir = std::move(next);
    }
    std::string last(parts.back());
    if (last == "..") {
        notFound(w);
        return;
    }
    // O_NONBLOCK keeps the open of a FIFO from waiting for a writer on a network thread. The fstat
    // check then refuses it, and anything else that is not a regular file.
    const int fd = ::openat(dir->fd, last.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    // errno is saved before the allocation below can change it.
    const int openError = errno;
    auto file = std::make_shared<const OpenFile>(fd);
    struct stat st {};
    if (fd < 0 || ::fstat(fd, &st) != 0 || !S_ISREG(st.st_mode)) {
        // Only a permission error on the final open gives 403. Every other failure, including a
        // folder or link at the end, reads as not found.
        if (fd < 0 && openError == EACCES) {
            w.send(textResponse(403, "403 Forbidden"));
        } else {
            notFound(w);
        }
        return;
    }
    // Sent from disk in pieces, so a large file costs no more memory than a small one.
    serveContent(
        req, w, last,
        Content{{}, std::move(file), static_cast<std::size_t>(st.st_size), {}, st.st_mtime});
}

}  // namespace trevanik::webserver
