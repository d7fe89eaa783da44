// The rig: an X server, OBS Studio and trevanik instances started as the scenario needs them,
// each with its log in the output folder, and waits on what OBS reports.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "tests/e2e/obs_probe.h"
#include "tests/e2e/rig_files.h"
#include "tests/support/child_process/child_process.h"

namespace trevanik::e2e {

using Process = testing::ChildProcess;

// Asks check again, at most `pause` apart, until it succeeds or limit passes; the failure names
// what was awaited and the last answer.
Status waitUntil(std::chrono::milliseconds limit, const std::string& what,
                 const std::function<Status()>& check,
                 std::chrono::milliseconds pause = std::chrono::milliseconds(100));

class Rig {
  public:
    static constexpr int kObsPort = 4455;
    static constexpr int kCanvasWidth = 640;
    static constexpr int kCanvasHeight = 360;

    Rig(std::filesystem::path trevanik, std::filesystem::path out, std::string obsPassword);
    ~Rig();  // trevanik instances first, then OBS, then the X server

    const std::filesystem::path& out() const { return out_; }
    const std::string& obsPassword() const { return obsPassword_; }

    Status startDisplay();
    // A short test picture with a tone, made with the ffmpeg command.
    Result<std::filesystem::path> makeMediaFile();

    // Starts OBS Studio and connects the rig's probe to it.
    Status startObs();
    // Interrupts OBS Studio and waits for it to save and end.
    Status stopObs();
    // OBS starts with an empty scene collection next time.
    Status forgetObsScenes();
    ObsProbe& obs() { return *probe_; }

    // Starts trevanik in out/<name> with its config.json and, when given, schedule.json.
    Result<Process*> startTrevanik(const std::string& name, const TrevanikSettings& settings,
                                   const nlohmann::ordered_json* schedule);
    std::filesystem::path trevanikDir(const std::string& name) const { return out_ / name; }

  private:
    std::filesystem::path trevanik_;
    std::filesystem::path out_;
    std::string obsPassword_;
    std::filesystem::path obsHome_;
    std::unique_ptr<Process> display_;
    std::unique_ptr<Process> obsProcess_;
    std::unique_ptr<ObsProbe> probe_;
    std::vector<std::unique_ptr<Process>> trevaniks_;
};

}  // namespace trevanik::e2e
