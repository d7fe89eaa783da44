// A runtime folder of the run's own where the environment names none (XDG_RUNTIME_DIR unset, as
// for root or a service). Without one, Qt makes "runtime-<user>" in the temporary folder and the
// sound server's client library makes "pulse-*" there with a link to it in the home, and both
// stay. This folder, "trevanik-runtime-<pid>-XXXXXX" in the temporary folder, is locked for the
// run's life and removed at its end; one that a run killed outright left behind is removed by a
// later start.
#pragma once

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "platform/linux/process/run_folder.h"

namespace trevanik::main {

class RuntimeFolder {
  public:
    // When XDG_RUNTIME_DIR is unset or empty: removes what runs killed outright left in
    // `parent`, makes the run's folder there and sets XDG_RUNTIME_DIR to it. None when the
    // environment names a runtime folder. Call before any thread starts: it changes the
    // environment.
    static Result<std::unique_ptr<RuntimeFolder>> provide(const std::filesystem::path& parent);

    RuntimeFolder(const RuntimeFolder&) = delete;
    RuntimeFolder& operator=(const RuntimeFolder&) = delete;
    ~RuntimeFolder();

    const std::string& path() const { return folder_.path(); }
    // Removes the folder with what is in it, once; for a process that ends without destructors.
    void remove();

  private:
    explicit RuntimeFolder(platform::process::RunFolder folder);

    platform::process::RunFolder folder_;
    bool removed_ = false;
};

// The run folders in `parent` whose run has ended (their lock is free and their process gone),
// removed; gives their paths.
std::vector<std::string> removeLeftRuntimeFolders(const std::filesystem::path& parent);

}  // namespace trevanik::main
