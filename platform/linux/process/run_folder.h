// RunFolder: a folder of one run, "<prefix><process id>-XXXXXX", locked for the run's whole life,
// so that a later run tells the folder of a run that died without removing it (killed outright)
// from the folder of a run that still goes on, and removes the first.
#pragma once

#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "platform/linux/filelock/file_lock.h"

namespace platform::process {

class RunFolder {
  public:
    // Makes the folder in `parent` (mode 0700) and locks it; the error names the folder.
    static trevanik::Result<RunFolder> make(const std::filesystem::path& parent,
                                            std::string_view prefix);

    RunFolder(RunFolder&& other) noexcept;
    RunFolder& operator=(RunFolder&&) = delete;
    RunFolder(const RunFolder&) = delete;
    RunFolder& operator=(const RunFolder&) = delete;
    // Lets go of the lock; the owner removes the folder before.
    ~RunFolder();

    const std::string& path() const { return path_; }

  private:
    RunFolder(std::string path, std::unique_ptr<platform::filelock::InodeLock> lock)
        : path_(std::move(path)), lock_(std::move(lock)) {}

    std::string path_;
    std::unique_ptr<platform::filelock::InodeLock> lock_;
};

// Removes, with `remove`, the folders in `parent` of the name above whose run has ended: this
// user's, their lock free and their process gone. A folder whose number is a live process that
// started before the folder is kept (its owner may be a run that has only just made it); a number
// that has come again as a thread, or as a process started after the folder, is no owner. Each is
// removed while locked, so that another run looking at the same time leaves it alone. Gives the
// folders removed.
std::vector<std::string> removeEndedRunFolders(
    const std::filesystem::path& parent, std::string_view prefix,
    const std::function<bool(const std::filesystem::path&)>& remove);

}  // namespace platform::process
