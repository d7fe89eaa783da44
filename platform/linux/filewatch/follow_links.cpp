#include "platform/linux/filewatch/follow_links.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <deque>
#include <filesystem>
#include <vector>

#include "base/os_error.h"

namespace platform::filewatch {

namespace {

namespace fs = std::filesystem;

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

// The names of a relative path, to be taken in front of those still to go.
void putInFront(const fs::path& p, std::deque<std::string>& names) {
    std::vector<std::string> ahead;
    for (const auto& name : p.relative_path()) ahead.push_back(name.string());
    names.insert(names.begin(), ahead.begin(), ahead.end());
}

}  // namespace

trevanik::Result<LinkChain> resolveLinks(const std::string& path) {
    LinkChain chain;
    if (path.empty()) return chain;
    // Holds no link: every name in it was looked at and found to be none, so ".." after it
    // means its folder, as it does for the system.
    fs::path done = fs::path(path).root_path();
    std::deque<std::string> names;
    putInFront(path, names);
    int links = 0;
    while (!names.empty()) {
        const std::string name = std::move(names.front());
        names.pop_front();
        if (name.empty() || name == ".") continue;
        if (name == "..") {
            if (done.empty() || done.filename() == "..") {
                done /= name;
            } else {
                done = done.parent_path();
            }
            continue;
        }
        const fs::path next = done / name;
        struct stat st {};
        if (::lstat(next.c_str(), &st) != 0) {
            if (errno != ENOENT) return trevanik::osError("look at " + next.string());
            // Nothing past a missing name can be a link yet.
            done = next;
            for (const auto& rest : names) done /= rest;
            break;
        }
        if (!S_ISLNK(st.st_mode)) {
            done = next;
            continue;
        }
        if (++links > kMaxLinks) {
            return trevanik::Error("follow links from " + path + ": too many links in a row");
        }
        chain.links.push_back(next.string());
        trevanik::Result<std::string> text = readLink(next.string());
        if (!text) return text.error();
        const fs::path target(*text);
        if (target.is_absolute()) done = target.root_path();
        putInFront(target, names);
    }
    chain.real = done.empty() ? std::string(".") : done.string();
    return chain;
}

trevanik::Result<std::string> followLinks(const std::string& path) {
    trevanik::Result<LinkChain> chain = resolveLinks(path);
    if (!chain) return chain.error();
    return std::move(chain->real);
}

}  // namespace platform::filewatch
