/*
 * Looks for the FFmpeg libraries in two places in turn: first OBS Studio installation roots, each
 * needing R/bin/obs and a suitable avformat in R/lib/x86_64-linux-gnu, then plain library folders.
 * detectFFmpeg runs findObsStudio and then findSystemFFmpeg, stops at the first that reports
 * found, and names that source in sourceName. Both searches rely on hasFFmpegLibraries and
 * listFFmpegLibraries. Those accept only avformat files whose major matches
 * builtMajor("avformat"). Every step logs its outcome through ConsoleLog.
 */
#include "parvolet/discovery.h"

#include <sys/stat.h>

#include <algorithm>
#include <functional>

#include "parvolet/console_log.h"
#include "parvolet/ffmpeg_versions.h"
#include "platform/linux/dynlib/dynlib.h"

namespace parvolet {

namespace {

// stat follows symbolic links, so a link to a regular file counts and a dangling link does not.
bool isRegularFile(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISREG(status.st_mode);
}

bool isDirectory(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0 && S_ISDIR(status.st_mode);
}

// Libraries of another major would be read with the wrong structure layouts, so a folder
// that only has those does not count as an FFmpeg folder.
bool isBuiltAgainstMajor(const std::string& path) {
    return platform::dynlib::majorVersion(path) == builtMajor("avformat");
}

// Appends the first listed name in parentheses; since the list comes sorted greatest first, that
// is the greatest name.
std::string withFirstName(const std::string& text, const std::vector<std::string>& names) {
    return names.empty() ? text : text + " (" + names.front() + ")";
}

}  // namespace

DiscoveryCandidates DiscoveryCandidates::standard() {
    return {{"/usr", "/usr/local"},
            {"/opt/ffmpeg/lib", "/usr/local/lib", "/usr/lib/x86_64-linux-gnu"}};
}

FFmpegLocation detectFFmpeg(const DiscoveryCandidates& candidates) {
    // An OBS root wins over any system folder, even when both hold suitable libraries.
    FFmpegLocation location = findObsStudio(candidates.obsRoots);
    if (location.found) {
        location.sourceName = "OBS Studio";
        return location;
    }
    ConsoleLog::info("OBS Studio not found. Searching for system FFmpeg...");
    location = findSystemFFmpeg(candidates.ffmpegDirs);
    if (location.found) {
        location.sourceName = "System FFmpeg";
        ConsoleLog::info("Using FFmpeg from system installation");
    }
    return location;
}

FFmpegLocation findObsStudio(const std::vector<std::string>& roots) {
    ConsoleLog::info("Detecting OBS Studio on Linux...");
    FFmpegLocation location;
    // A root with R/bin/obs but no suitable avformat is passed over, yet its paths stay in
    // location until a later root overwrites them, so only found tells whether the result can be
    // used.
    bool selected = false;
    for (const auto& root : roots) {
        const std::string executable = root + "/bin/obs";
        if (!isRegularFile(executable)) continue;
        location.obsExecutablePath = executable;
        location.obsPluginsDir = root + "/lib/x86_64-linux-gnu/obs-plugins";
        location.ffmpegLibDir = root + "/lib/x86_64-linux-gnu";
        ConsoleLog::info("OBS Studio found: " + root);
        if (hasFFmpegLibraries(location.ffmpegLibDir)) {
            selected = true;
            break;
        }
    }
    if (!selected) {
        ConsoleLog::warn("OBS Studio not found in the system");
        return location;
    }
    ConsoleLog::info(withFirstName("FFmpeg libraries found in: " + location.ffmpegLibDir,
                                   listFFmpegLibraries(location.ffmpegLibDir)));
    // The CEF files are taken to be in the OBS plugin folder; nothing here checks that they exist.
    location.cefPath = location.obsPluginsDir;
    location.cefSubprocessPath = location.obsPluginsDir + "/obs-browser-page";
    ConsoleLog::info("CEF path: " + location.cefPath);
    ConsoleLog::info("CEF subprocess: " + location.cefSubprocessPath);
    location.found = true;
    return location;
}

FFmpegLocation findSystemFFmpeg(const std::vector<std::string>& folders) {
    ConsoleLog::info("Searching for system FFmpeg installation...");
    FFmpegLocation location;
    // The first folder, in the given order, that is a directory holding suitable libraries wins;
    // later folders are not looked at.
    for (const auto& folder : folders) {
        if (!isDirectory(folder) || !hasFFmpegLibraries(folder)) continue;
        location.ffmpegLibDir = folder;
        location.found = true;
        ConsoleLog::info(withFirstName("FFmpeg found: " + folder, listFFmpegLibraries(folder)));
        return location;
    }
    ConsoleLog::info("System FFmpeg not found either");
    return location;
}

bool hasFFmpegLibraries(const std::string& folder) {
    const std::string versioned =
        folder + "/" + platform::dynlib::versionedName("avformat", builtMajor("avformat"));
    // This shortcut only checks that the file named after the built major exists, without reading
    // its version; otherwise the filtered listing decides.
    if (isRegularFile(versioned)) return true;
    return !listFFmpegLibraries(folder).empty();
}

std::vector<std::string> listFFmpegLibraries(const std::string& folder) {
    std::vector<std::string> names;
    for (auto& name : platform::dynlib::listVersioned(folder, "avformat")) {
        const std::string path = folder + "/" + name;
        if (isRegularFile(path) && isBuiltAgainstMajor(path)) names.push_back(std::move(name));
    }
    const std::string plain = platform::dynlib::plainName("avformat");
    if (isRegularFile(folder + "/" + plain) && isBuiltAgainstMajor(folder + "/" + plain)) {
        names.push_back(plain);
    }
    // std::greater on strings compares characters, not numbers.
    std::sort(names.begin(), names.end(), std::greater<>());
    return names;
}

}  // namespace parvolet
