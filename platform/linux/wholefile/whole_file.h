// Files replaced whole: the new content is written beside the file under a fresh name and renamed
// over it, so that a reader finds the old content or the new, never a file emptied or half written.
#pragma once

#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>

#include "base/result.h"

namespace platform::wholefile {

// The fresh names beside a file called `fileName`: this, then six letters or digits.
std::string temporaryPrefix(std::string_view fileName);
// Whether `name` is one of those fresh names.
bool isTemporaryName(std::string_view name, std::string_view fileName);

struct ReplaceOptions {
    // The mode the new file is made with, before the umask: 0600 keeps it its owner's until
    // `prepare` gives it its own; 0666 makes it as other programs' files are.
    mode_t mode = 0600;
    // Given the written file (its descriptor and path): sets its mode or owner. Its error fails
    // the replace.
    std::function<trevanik::Status(int fd, const std::string& path)> prepare;
    // The content flushed to disk before the rename, and the rename after it.
    bool durable = false;
    // Given the written file just before the rename.
    std::function<void(int fd, const std::string& path)> beforeReplace;
};

// Replaces the file at `path` with `bytes` as one step; a link at `path` is replaced, not
// followed. The rename goes by path: when the folder's path names another folder by then (the
// folder swapped), the replace fails rather than go to the folder swapped out. On failure the file
// is unchanged and the new file is removed from the folder it was made in, whatever that folder's
// path names by then.
trevanik::Status replaceWhole(const std::string& path, std::string_view bytes,
                              const ReplaceOptions& options = {});

}  // namespace platform::wholefile
