/*
 * Gives the run its own XDG_RUNTIME_DIR. provide returns an empty pointer when the variable
 * already names a folder. Otherwise it removes folders with kPrefix that ended runs left in
 * parent, makes a new one and points the variable at it. The removed_ flag makes remove act once,
 * whether endProcess or the destructor calls it first.
 */
#include "main/runtime_folder.h"

#include <stdlib.h>

#include <string_view>

#include "base/os_error.h"

namespace trevanik::main {

namespace {

constexpr std::string_view kPrefix = "trevanik-runtime-";

bool removeFolder(const std::filesystem::path& path) {
    std::error_code failed;
    // Counts as removed only when remove_all deleted something without error; an already absent
    // path gives 0 and so false.
    return std::filesystem::remove_all(path, failed) > 0 && !failed;
}

}  // namespace

std::vector<std::string> removeLeftRuntimeFolders(const std::filesystem::path& parent) {
    return platform::process::removeEndedRunFolders(parent, kPrefix, removeFolder);
}

Result<std::unique_ptr<RuntimeFolder>> RuntimeFolder::provide(const std::filesystem::path& parent) {
    const char* named = std::getenv("XDG_RUNTIME_DIR");
    if (named != nullptr && *named != '\0') return std::unique_ptr<RuntimeFolder>();
    removeLeftRuntimeFolders(parent);
    auto made = platform::process::RunFolder::make(parent, kPrefix);
    if (!made) return Error("make runtime folder " + made.error().text());
    std::unique_ptr<RuntimeFolder> folder(new RuntimeFolder(std::move(made.value())));
    // On failure the folder pointer is dropped, and its destructor removes the folder just made.
    if (::setenv("XDG_RUNTIME_DIR", folder->path().c_str(), 1) != 0) {
        return osError("set XDG_RUNTIME_DIR");
    }
    return folder;
}

RuntimeFolder::RuntimeFolder(platform::process::RunFolder folder) : folder_(std::move(folder)) {}

RuntimeFolder::~RuntimeFolder() {
    remove();
}

void RuntimeFolder::remove() {
    if (removed_) return;
    removed_ = true;
    std::error_code ignored;
    std::filesystem::remove_all(folder_.path(), ignored);
}

}  // namespace trevanik::main
