/*
 * Puts the calling process into namespaces of its own and writes the /proc files that map a new
 * user namespace. An unprivileged caller runs enterOwnUserNamespace before enterOwnIpcNamespace,
 * so that the second unshare needs no privilege.
 */
#include "platform/linux/process/namespaces.h"

#include <fcntl.h>
#include <sched.h>
#include <unistd.h>

#include <string>
#include <utility>

#include "base/os_error.h"

namespace platform::process {

namespace {

// One write of `text` into a file of /proc, as the kernel takes them.
trevanik::Status writeProcFile(const std::string& path, const std::string& text) {
    const int fd = ::open(path.c_str(), O_WRONLY | O_CLOEXEC);
    if (fd < 0) return trevanik::osError("open " + path);
    const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    // errno is saved before close, which may overwrite it.
    const int err = errno;
    ::close(fd);
    if (!written) return trevanik::osError("write " + path, err);
    return trevanik::Status::success();
}

}  // namespace

trevanik::Status enterOwnUserNamespace() {
    if (::geteuid() == 0) return trevanik::Status::success();
    // The ids are read before unshare, since inside the new namespace they read as the overflow id
    // until the maps are written.
    const std::string user = std::to_string(::geteuid());
    const std::string group = std::to_string(::getegid());
    if (::unshare(CLONE_NEWUSER) != 0) return trevanik::osError("unshare a user namespace");
    // The groups must be fixed before a group may be mapped without privilege.
    for (const auto& [file, text] :
         {std::pair<std::string, std::string>{"/proc/self/setgroups", "deny"},
          {"/proc/self/uid_map", user + " " + user + " 1"},
          {"/proc/self/gid_map", group + " " + group + " 1"}}) {
        // Any failing write returns at once, after the user namespace has already been entered.
        if (auto written = writeProcFile(file, text); !written) return written;
    }
    return trevanik::Status::success();
}

trevanik::Status enterOwnIpcNamespace() {
    if (::unshare(CLONE_NEWIPC) != 0) return trevanik::osError("unshare an IPC namespace");
    return trevanik::Status::success();
}

}  // namespace platform::process
