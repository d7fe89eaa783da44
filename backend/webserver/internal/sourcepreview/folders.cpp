/*
 * Makes, removes and vets preview folders through POSIX and std::filesystem calls, and turns each
 * failure into a Status naming the path and the OS reason. mkdirAll makes a path one prefix at a
 * time, and holdsWorkingFolder compares resolved paths element by element.
 */
#include "backend/webserver/internal/sourcepreview/folders.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <system_error>

#include <fmt/core.h>

#include "base/os_error.h"

namespace trevanik::webserver::sourcepreview {

namespace fs = std::filesystem;

Status mkdirAll(const fs::path& path, mode_t mode) {
    fs::path prefix;
    for (const auto& part : path) {
        prefix /= part;
        // Each prefix is tried in turn: for /a/b it tries "/", "/a" and then "/a/b". EEXIST on
        // something that is already a directory, such as the root, is passed over.
        if (::mkdir(prefix.c_str(), mode) == 0) continue;
        int err = errno;
        struct stat st {};
        if (err == EEXIST && ::stat(prefix.c_str(), &st) == 0 && S_ISDIR(st.st_mode)) continue;
        return Error(fmt::format("mkdir {}: {}", prefix.string(),
                                 osErrorText(err == EEXIST ? ENOTDIR : err)));
    }
    return {};
}

Status removeAll(const fs::path& path) {
    std::error_code ec;
    fs::remove_all(path, ec);
    if (ec) return Error(fmt::format("unlinkat {}: {}", path.string(), osErrorText(ec.value())));
    return {};
}

bool holdsWorkingFolder(const fs::path& path) {
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    if (ec) return true;  // nothing to compare with: refuse rather than guess
    // A relative path is resolved against the working folder. weakly_canonical resolves links and
    // dot parts, so equal places compare equal.
    fs::path target = fs::weakly_canonical(cwd / path, ec);
    if (ec) return true;
    const fs::path here = fs::weakly_canonical(cwd, ec);
    if (ec) return true;
    // A trailing separator leaves an empty last element.
    if (!target.empty() && target.filename().empty()) target = target.parent_path();
    auto t = target.begin();
    for (auto c = here.begin(); c != here.end() && t != target.end(); ++c, ++t) {
        if (*t != *c) return false;
    }
    // The result is true only when target is a prefix of the working folder. With a working folder
    // of /srv/app, target /srv gives true and /srv/app/hls gives false.
    return t == target.end();
}

}  // namespace trevanik::webserver::sourcepreview
