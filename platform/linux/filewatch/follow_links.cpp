#include "platform/linux/filewatch/follow_links.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <vector>

#include "base/os_error.h"

namespace platform::filewatch {

namespace {

// As many links in a row as the kernel follows before it gives up with ELOOP.
constexpr int kMaxLinks = 40;

trevanik::Result<std::string> readLink(const std::string& path) {
    std::vector<char> buf(256);
    for (;;) {
        const ssize_t n = ::readlink(path.c_str(), buf.data(), buf.size());
        if (n < 0) return trevanik::osError("read link " + path);
        if (static_cast<std::size_t>(n) < buf.size()) {
            return std::string(buf.data(), static_cast<std::size_t>(n));
        }
        buf.resize(buf.size() * 2);
    }
}

}  // namespace

trevanik::Result<std::string> followLinks(const std::string& path) {
    std::string current = path;
    for (int links = 0; links <= kMaxLinks; ++links) {
        struct stat st {};
        if (::lstat(current.c_str(), &st) != 0) {
            if (errno == ENOENT) return current;
            return trevanik::osError("look at " + current);
        }
        if (!S_ISLNK(st.st_mode)) return current;
        trevanik::Result<std::string> text = readLink(current);
        if (!text) return text.error();
        const std::filesystem::path target(*text);
        current = target.is_absolute()
                      ? target.string()
                      : (std::filesystem::path(current).parent_path() / target).string();
    }
    return trevanik::Error("follow links from " + path + ": too many links in a row");
}

}  // namespace platform::filewatch
