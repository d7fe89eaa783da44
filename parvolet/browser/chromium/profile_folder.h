// ProfileFolder: the temporary folder in which one run's Chromium keeps its profile, with a folder
// for its temporary files inside. The run holds a lock on it for its whole life, so that a later
// run tells the folder of a run that died without removing it (killed outright) from the folder
// of a run that still goes on.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "platform/linux/process/run_folder.h"

namespace parvolet::browser::chromium {

class ProfileFolder {
  public:
    // Makes "parvolet-chromium-<process id>-XXXXXX" in `parent` with its "tmp", "home" and "run"
    // folders, and locks it; null with the reason in `error`.
    static std::unique_ptr<ProfileFolder> create(const std::filesystem::path& parent,
                                                 std::string& error);

    ProfileFolder(const ProfileFolder&) = delete;
    ProfileFolder& operator=(const ProfileFolder&) = delete;
    // Removes the folder with everything in it (and the folder of the browser's socket when that
    // lies beside it), then lets go of the lock.
    ~ProfileFolder();

    const std::string& path() const { return folder.path(); }
    // For the browser's own temporary files (its TMPDIR), which go with the folder.
    std::string temporaryDir() const { return folder.path() + "/tmp"; }
    // The browser's home and runtime folders (its HOME and XDG_RUNTIME_DIR), so that what it and
    // its libraries keep for the user (crash reports, sound settings, caches) goes with the
    // folder instead of changing the user's own.
    std::string homeDir() const { return folder.path() + "/home"; }
    std::string runtimeDir() const { return folder.path() + "/run"; }

  private:
    explicit ProfileFolder(platform::process::RunFolder folder);

    platform::process::RunFolder folder;
};

// Removes from `parent` the profile folders that runs left behind when they died: folders of the
// name above that belong to this user, whose lock nobody holds and whose process is gone. A
// folder whose number is a live process that started before it is kept (its owner may be a run
// that has only just made it); a thread, or a process started later, that has the number now owns
// nothing. Returns the folders removed.
std::vector<std::string> removeStaleProfileFolders(const std::filesystem::path& parent);

}  // namespace parvolet::browser::chromium
