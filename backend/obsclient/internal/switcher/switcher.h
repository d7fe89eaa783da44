// Puts one program on air in OBS, make-before-break: the new input is prepared hidden in the
// staging scene, copied into the on-air scene and shown, and only then is the previous one removed.
#pragma once

#include <chrono>
#include <cstdint>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "backend/config/config.h"
#include "backend/eventbus/program.h"
#include "backend/logger/logger.h"
#include "backend/obsclient/internal/obsws/client.h"
#include "base/context.h"
#include "base/gotime.h"
#include "base/result.h"

namespace trevanik::obsclient::switcher {

using eventbus::ProgramPtr;

struct SwitchResult {
    ProgramPtr PreviousProgram;
    ProgramPtr CurrentProgram;
    std::int64_t SeekOffsetMs = 0;
    GoTime Timestamp;
};

// "<title>", "Untitled (<id>)" for an empty title, "<none>" without a program.
std::string DisplayName(const ProgramPtr& program);

// How long a switch waits for OBS to let go of the name of an input it removed, and how often it
// asks meanwhile.
struct NameRelease {
    Duration limit = std::chrono::seconds(2);
    Duration poll = std::chrono::milliseconds(20);
};

class Switcher {
  public:
    Switcher(logger::LoggerPtr log, config::OBSConfig config, NameRelease release = {});

    // ctx: the connection's; its end cuts a wait for an input's name short. On failure,
    // *previousOffAir (when given) tells whether the previous program was taken off air anyway:
    // it shared the target's input name, and that input's items were already taken away.
    Result<SwitchResult> PerformSwitch(obsws::Client& client, const ContextPtr& ctx,
                                       const ProgramPtr& previous, const ProgramPtr& target,
                                       Duration seekOffset, bool* previousOffAir = nullptr);

  private:
    std::string inputName(const eventbus::Program& program) const;
    // nameOffAir: no input of the target's name is left in the on-air scene (there was none, or
    // its items there were removed) by the time the creation was tried.
    Result<std::int64_t> createOBSInput(obsws::Client& client, const ContextPtr& ctx,
                                        const eventbus::Program& target, bool& nameOffAir);
    Result<nlohmann::json> creationSettings(obsws::Client& client,
                                            const eventbus::Program& program);
    Status freeInputName(obsws::Client& client, const ContextPtr& ctx, const std::string& name,
                         bool& nameOffAir);
    Status removeItemsOf(obsws::Client& client, const std::string& scene, const std::string& name);
    Status awaitNameFree(obsws::Client& client, const ContextPtr& ctx, const std::string& name);
    Result<bool> inputExists(obsws::Client& client, const std::string& name);
    Result<std::int64_t> createInputInScene(obsws::Client& client, const std::string& scene,
                                            const std::string& name,
                                            const eventbus::Program& program,
                                            nlohmann::json settings);
    Status applyTransformsToSceneItem(obsws::Client& client, const std::string& scene,
                                      std::int64_t item, const nlohmann::json& transform);
    Status applyDefaultTransform(obsws::Client& client, const std::string& scene,
                                 std::int64_t item);
    Result<nlohmann::json> mergeUserTransform(obsws::Client& client, const std::string& scene,
                                              std::int64_t item, const nlohmann::json& transform);
    Result<std::int64_t> duplicateSceneItem(obsws::Client& client, const std::string& from,
                                            const std::string& to, std::int64_t item);
    Status setSceneItemEnabled(obsws::Client& client, const std::string& scene, std::int64_t item,
                               bool enabled);
    void removeOBSInput(obsws::Client& client, const std::string& scene,
                        const eventbus::Program& program);
    void cleanupSpecificProgram(obsws::Client& client, const std::string& scene,
                                const eventbus::Program& program);
    Status cleanupOrphanedManagedSources(obsws::Client& client, const std::string& scene,
                                         const ProgramPtr& previous, const ProgramPtr& target);

    logger::LoggerPtr log_;
    config::OBSConfig config_;
    NameRelease release_;
    std::mutex switchMu_;
};

}  // namespace trevanik::obsclient::switcher
