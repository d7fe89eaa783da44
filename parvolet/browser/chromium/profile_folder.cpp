#include "parvolet/browser/chromium/profile_folder.h"

#include <sys/stat.h>
#include <unistd.h>

#include "base/os_error.h"

namespace parvolet::browser::chromium {

namespace {

constexpr std::string_view prefix = "parvolet-chromium-";

// Removes a profile folder. Chromium keeps a socket in a folder of its temporary folder and links
// it from the profile as "SingletonSocket"; when that folder lies beside the profile (the run's
// own folder was too long a path for the socket), it goes too. Only a folder of Chromium's name
// that belongs to this user is taken.
bool removeProfile(const std::filesystem::path& profile) {
    std::error_code failed;
    const auto socket = std::filesystem::read_symlink(profile / "SingletonSocket", failed);
    const auto beside = socket.lexically_normal().parent_path();
    struct stat status {};
    if (!failed && beside.parent_path() == profile.lexically_normal().parent_path() &&
        beside.filename().native().rfind("org.chromium.Chromium.", 0) == 0 &&
        ::lstat(beside.c_str(), &status) == 0 && S_ISDIR(status.st_mode) &&
        status.st_uid == ::geteuid()) {
        std::filesystem::remove_all(beside, failed);
    }
    return std::filesystem::remove_all(profile, failed) > 0 && !failed;
}

}  // namespace

std::unique_ptr<ProfileFolder> ProfileFolder::create(const std::filesystem::path& parent,
                                                     std::string& error) {
    auto made = platform::process::RunFolder::make(parent, prefix);
    if (!made) {
        error = made.error().text();
        return nullptr;
    }
    auto profile = std::unique_ptr<ProfileFolder>(new ProfileFolder(std::move(made.value())));
    for (const std::string& inside :
         {profile->temporaryDir(), profile->homeDir(), profile->runtimeDir()}) {
        if (::mkdir(inside.c_str(), 0700) != 0) {
            error = trevanik::osError(inside).text();
            return nullptr;  // the folder goes with it
        }
    }
    return profile;
}

ProfileFolder::ProfileFolder(platform::process::RunFolder folder) : folder(std::move(folder)) {}

ProfileFolder::~ProfileFolder() {
    removeProfile(folder.path());
}

std::vector<std::string> removeStaleProfileFolders(const std::filesystem::path& parent) {
    return platform::process::removeEndedRunFolders(parent, prefix, removeProfile);
}

}  // namespace parvolet::browser::chromium
