// The two scenes of a new connection, and putting the scheduler's target on air.
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "backend/obsclient/obsclient.h"
#include "base/go_json.h"

namespace trevanik::obsclient {

using switcher::DisplayName;

Status OBSClient::setupScene() {
    // Holding the switch lock keeps a switch from running into scenes being cleared, and lets
    // a switch that raced the reconnection finish before its result is reset below.
    std::lock_guard switchLock(switchMu_);
    ConnectionPtr conn = getActiveClientAndContext();
    if (!conn) return ErrNotConnected();
    obsws::Client& client = *conn->client;
    const std::string& mainScene = config_.ScheduleScene;
    const std::string& auxScene = config_.ScheduleSceneAux;
    log_->Debug("Starting scene setup", "mainScene", mainScene, "auxScene", auxScene);
    if (Status st = ensureSceneExists(client, mainScene); !st) {
        return Error::wrap(fmt::format("failed to ensure main scene '{}' exists", mainScene),
                           st.error());
    }
    if (Status st = ensureSceneExists(client, auxScene); !st) {
        return Error::wrap(fmt::format("failed to ensure aux scene '{}' exists", auxScene),
                           st.error());
    }
    if (Status st = clearAllSceneItems(client, auxScene); !st) {
        return Error::wrap(fmt::format("failed to cleanup aux scene {}", goQuote(auxScene)),
                           st.error());
    }
    if (Status st = clearAllSceneItems(client, mainScene); !st) {
        return Error::wrap(fmt::format("failed to cleanup main scene {}", goQuote(mainScene)),
                           st.error());
    }
    {
        std::unique_lock lock(stateMu_);
        activeProgram_.reset();
    }
    log_->Debug("Scene setup completed. Both scenes have been cleared.");
    return Status::success();
}

Status OBSClient::ensureSceneExists(obsws::Client& client, const std::string& name) {
    auto list = client.Request("GetSceneList");
    if (!list) return Error::wrap("could not get scene list", list.error());
    if (auto scenes = list->find("scenes"); scenes != list->end() && scenes->is_array()) {
        for (const auto& scene : *scenes) {
            auto sceneName = scene.find("sceneName");
            if (sceneName != scene.end() && sceneName->is_string() && *sceneName == name) {
                return Status::success();
            }
        }
    }
    log_->Debug("Required scene not found, creating it.", "sceneName", name);
    auto created = client.Request("CreateScene", {{"sceneName", name}});
    if (!created) return created.error();
    return Status::success();
}

Status OBSClient::clearAllSceneItems(obsws::Client& client, const std::string& name) {
    auto list = client.Request("GetSceneItemList", {{"sceneName", name}});
    if (!list) {
        return Error::wrap(fmt::format("could not get item list for scene '{}'", name),
                           list.error());
    }
    auto items = list->find("sceneItems");
    if (items == list->end() || !items->is_array() || items->empty()) return Status::success();
    log_->Debug("Clearing all items from scene.", "sceneName", name, "itemCount", items->size());
    // OBS drops an input together with its last scene item, so what the operator put into one
    // of these scenes may be gone for good: say so, each name quoted as names hold spaces.
    std::vector<std::string> foreign;
    for (const auto& item : *items) {
        auto source = item.find("sourceName");
        if (source == item.end() || !source->is_string()) continue;
        const auto& sourceName = source->get_ref<const std::string&>();
        if (sourceName.rfind(config_.SourceNamePrefix, 0) != 0) {
            foreign.push_back(goQuote(sourceName));
        }
    }
    if (!foreign.empty()) {
        log_->Warn("Removing items that trevanik did not create from its scene", "scene", name,
                   "items", foreign);
    }
    for (const auto& item : *items) {
        auto id = item.find("sceneItemId");
        if (id == item.end() || !id->is_number()) continue;
        (void)client.Request("RemoveSceneItem",
                             {{"sceneName", name}, {"sceneItemId", id->get<std::int64_t>()}});
    }
    return Status::success();
}

void OBSClient::tellRapidSwitches(RapidSwitches::Clock::time_point now, bool all) {
    const auto held = rapid_.toTell(now, all);
    if (!held) return;
    eventbus::ProgramPtr current;
    {
        std::shared_lock lock(stateMu_);
        current = activeProgram_;
    }
    log_->Warn("Program switches came faster than the log tells them; their lines were held back",
               "switchesHeldBack", held->switches, "failed", held->failed, "current",
               DisplayName(current));
}

void OBSClient::convergeToState(const eventbus::TargetProgramState& state) {
    std::lock_guard switchLock(switchMu_);
    const auto now = timing_.now();
    tellRapidSwitches(now);
    const eventbus::ProgramPtr& target = state.TargetProgram;
    eventbus::ProgramPtr current;
    {
        std::shared_lock lock(stateMu_);
        current = activeProgram_;
    }
    const bool same = (!target && !current) || (target && current && target->ID == current->ID);
    if (same) return;

    // A switch that cannot succeed is retried every second; what it logs each time is held back
    // until it is clear whether its failure merely repeats the last one. A commit's switch that
    // comes too fast after others is only counted; those counted are told before the next switch
    // that is logged whole.
    const bool whole = rapid_.logWhole(target, state.ByCommit, now);
    if (whole) tellRapidSwitches(now, true);
    std::optional<logger::LineHold::Scope> held;
    if (!whole || failures_.mayHoldBack(target, now)) held.emplace(*switchLines_);
    switchLog_->Debug("State divergence detected, initiating program switch.", "current",
                      DisplayName(current), "target", DisplayName(target));
    bool previousOffAir = false;
    Status st = performProgramSwitch(target, state.SeekOffset, whole, &previousOffAir);
    if (!whole) {
        held->drop();
        rapid_.heldBack(!st);
    }
    if (!st) {
        if (previousOffAir) {
            // Nothing of ours is on air now; the next evaluation puts the target on again.
            std::unique_lock lock(stateMu_);
            activeProgram_.reset();
            current.reset();
        }
        // Its retry is logged whole, and then as a repeat.
        if (!whole) return;
        // Timed as it is logged: an attempt can take a while (a wait for an input's name).
        auto heldBack = failures_.failed(target, st.error().text(), timing_.now());
        if (!heldBack) {
            if (held) held->drop();
            return;
        }
        held.reset();  // the attempt's lines come before its outcome
        if (*heldBack > 0) {
            log_->Error("Program switch failed", "error", st.error(), "onAir", DisplayName(current),
                        "repeatsHeldBack", *heldBack);
        } else {
            log_->Error("Program switch failed", "error", st.error(), "onAir",
                        DisplayName(current));
        }
        return;
    }
    failures_.succeeded();
    held.reset();
    {
        std::unique_lock lock(stateMu_);
        activeProgram_ = target;
    }
    if (whole)
        log_->Info("Successfully switched program.", "newActiveProgram", DisplayName(target));
}

Status OBSClient::performProgramSwitch(const eventbus::ProgramPtr& target, Duration seekOffset,
                                       bool whole, bool* previousOffAir) {
    ConnectionPtr conn;
    eventbus::ProgramPtr previous;
    {
        std::shared_lock lock(stateMu_);
        conn = connection_;
        previous = activeProgram_;
    }
    if (!conn || !conn->client) return ErrNotConnected();
    auto result = switcher_.PerformSwitch(*conn->client, conn->ctx, previous, target, seekOffset,
                                          previousOffAir);
    if (!result) return Error::wrap("internal switcher failed", result.error());
    if (result->CurrentProgram || result->PreviousProgram) {
        published_.queue([this, changed = *result, whole] {
            eventbus::Publish(
                bus_, eventbus::OBSProgramChanged{changed.Timestamp, changed.PreviousProgram,
                                                  changed.CurrentProgram, changed.SeekOffsetMs});
            if (!whole) return;
            log_->Debug("Published OBSProgramChanged event", "previous",
                        DisplayName(changed.PreviousProgram), "current",
                        DisplayName(changed.CurrentProgram));
        });
    }
    return Status::success();
}

}  // namespace trevanik::obsclient
