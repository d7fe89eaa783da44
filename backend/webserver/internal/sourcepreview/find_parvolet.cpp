/*
 * Locates the companion executable, checking first for a regular file beside the running program
 * and then each absolute folder of a colon-separated search list. Empty and relative entries in
 * the list are skipped.
 */
#include "backend/webserver/internal/sourcepreview/find_parvolet.h"

#include <unistd.h>

#include <sstream>
#include <system_error>

namespace trevanik::webserver::sourcepreview {

namespace fs = std::filesystem;

namespace {

constexpr const char* kBinaryName = "parvolet";

bool isExecutableFile(const fs::path& p) {
    std::error_code ec;
    // Both conditions must hold, so a folder or a file without the execute bit for this process is
    // passed over.
    return fs::is_regular_file(p, ec) && ::access(p.c_str(), X_OK) == 0;
}

}  // namespace

fs::path ownProgramDir() {
    std::error_code ec;
    fs::path self = fs::read_symlink("/proc/self/exe", ec);
    // If the link can't be read, the result is an empty path, and findParvoletBinary then skips
    // the check beside the program.
    return ec ? fs::path() : self.parent_path();
}

Result<std::string> findParvoletBinary(const fs::path& programDir, const std::string& searchPath) {
    if (!programDir.empty()) {
        std::error_code ec;
        fs::path candidate = programDir / kBinaryName;
        // This check looks only for a regular file and not the execute bit, unlike the search-path
        // loop below.
        if (fs::is_regular_file(candidate, ec)) return candidate.string();
    }
    std::stringstream folders(searchPath);
    for (std::string folder; std::getline(folders, folder, ':');) {
        // An empty or relative entry finds files through the current folder.
        if (folder.empty() || folder[0] != '/') continue;
        fs::path candidate = fs::path(folder) / kBinaryName;
        if (isExecutableFile(candidate)) return candidate.string();
    }
    return Error("parvolet binary not found");
}

}  // namespace trevanik::webserver::sourcepreview
