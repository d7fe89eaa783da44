/*
 * Switches what OBS shows from one program to another using obs-websocket requests. PerformSwitch
 * runs one switch at a time under switchMu_. It creates the target's input hidden in the auxiliary
 * scene, duplicates that item into the main scene, shows the copy and removes the staging item. It
 * then removes the previous program's input and any other prefixed inputs left in the main scene.
 * Before creating, any input already holding the target's name loses its items, is removed, and is
 * polled until OBS frees the name. Failures up to showing the new item roll back; later cleanup
 * failures are only logged.
 */
#include "backend/obsclient/internal/switcher/switcher.h"

#include <algorithm>
#include <set>
#include <vector>

#include <fmt/format.h>

#include "backend/obsclient/internal/switcher/input_settings.h"
#include "backend/obsclient/internal/switcher/transform.h"
#include "base/go_json.h"

namespace trevanik::obsclient::switcher {

using eventbus::Program;
using nlohmann::json;

namespace {

// The server status code that inputExists and freeInputName treat as "not there" rather than as a
// failure.
constexpr int kResourceNotFound = 600;

// Any JSON number is accepted and converted to int64; a missing or non-numeric field is an error.
Result<std::int64_t> sceneItemId(const json& response) {
    auto it = response.find("sceneItemId");
    if (it == response.end() || !it->is_number()) return Error("response has no sceneItemId");
    return it->get<std::int64_t>();
}

// Missing or non-numeric fields read as 0.0.
double numberField(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_number() ? it->get<double>() : 0.0;
}

}  // namespace

// A program's texts come from a committed schedule, as long as its client made them: lines show
// them cut short.
std::string DisplayName(const ProgramPtr& program) {
    if (!program) return "<none>";
    if (program->Title.empty())
        return fmt::format("Untitled ({})", logger::clientText(program->ID));
    return logger::clientText(program->Title);
}

Switcher::Switcher(logger::LoggerPtr log, config::OBSConfig config, NameRelease release)
    : log_(std::move(log)), config_(std::move(config)), release_(release) {}

// Every managed input name is the configured prefix plus the program's source name, and
// cleanupOrphanedManagedSources relies on that prefix.
std::string Switcher::inputName(const Program& program) const {
    return config_.SourceNamePrefix + program.SourceName;
}

Result<SwitchResult> Switcher::PerformSwitch(obsws::Client& client, const ContextPtr& ctx,
                                             const ProgramPtr& previous, const ProgramPtr& target,
                                             Duration seekOffset, bool* previousOffAir) {
    // Holding switchMu_ for the whole switch keeps two switches from interleaving their create,
    // duplicate and remove requests.
    std::lock_guard lock(switchMu_);
    const std::string& mainScene = config_.ScheduleScene;
    const std::string& auxScene = config_.ScheduleSceneAux;
    log_->Debug("Starting program switch", "current", DisplayName(previous), "target",
                DisplayName(target), "mainScene", mainScene, "tmpScene", auxScene);
    // Reset first so every return path leaves a defined value; only failAfterReplacing sets it to
    // true.
    if (previousOffAir) *previousOffAir = false;

    // With a shared input name the previous program's input goes before the new one can exist
    // (OBS input names are unique), so no rollback can bring it back.
    const bool sharedInput = previous && target && inputName(*previous) == inputName(*target);
    // Set by freeInputName once no item under the target's name is left in the main scene,
    // including when no such input existed.
    bool nameOffAir = false;
    // Wraps every failure return. When the old and new programs share a name and that name was
    // already taken off air, it also reports through previousOffAir that the previous program is
    // gone.
    auto failAfterReplacing = [&](Error err) -> Result<SwitchResult> {
        if (sharedInput && nameOffAir) {
            log_->Warn("Previous program is off air: it shared the new program's input name",
                       "program", DisplayName(previous), "inputName",
                       logger::clientText(inputName(*previous)));
            if (previousOffAir) *previousOffAir = true;
        }
        return err;
    };

    std::int64_t stagingItem = 0;
    if (target) {
        // The input is created hidden in the auxiliary scene, so it is loaded and given its
        // transform off air.
        auto created = createOBSInput(client, ctx, *target, nameOffAir);
        if (!created) {
            log_->Error("Failed to create OBS input", "error", created.error());
            return failAfterReplacing(
                Error::wrap(fmt::format("failed to create OBS input for '{}'", target->Title),
                            created.error()));
        }
        stagingItem = *created;
        // A failed transform is not fatal, and the item keeps whatever transform it has.
        if (Status st =
                applyTransformsToSceneItem(client, auxScene, stagingItem, target->Transform);
            !st) {
            log_->Warn("Failed to apply transform to temp scene item, using defaults.", "error",
                       st.error(), "scene", auxScene);
        }
    } else {
        log_->InfoGui("Target program is nil, will cleanup all managed sources");
    }

    if (target) {
        // The copy in the main scene is the item that goes on air once it is enabled below.
        auto onAir = duplicateSceneItem(client, auxScene, mainScene, stagingItem);
        if (!onAir) {
            log_->Error("Failed to duplicate item to main scene, rolling back.", "error",
                        onAir.error());
            // Rollback removes the staging item and the input; nothing has been added to the main
            // scene yet.
            removeOBSInput(client, auxScene, *target);
            return failAfterReplacing(Error::wrap(
                fmt::format("failed to duplicate item for '{}'", target->Title), onAir.error()));
        }
        // The main-scene copy is its own scene item, so it gets the transform separately.
        if (Status st = applyTransformsToSceneItem(client, mainScene, *onAir, target->Transform);
            !st) {
            log_->Warn("Failed to apply transform to main scene item, using defaults.", "error",
                       st.error(), "scene", mainScene);
        }
        if (Status st = setSceneItemEnabled(client, mainScene, *onAir, true); !st) {
            log_->Error("Failed to make new scene item visible, rolling back.", "error",
                        st.error());
            // Both scenes are cleared. removeOBSInput ignores every result, so the second
            // RemoveInput finding the input already gone does no harm.
            removeOBSInput(client, auxScene, *target);
            removeOBSInput(client, mainScene, *target);
            return failAfterReplacing(
                Error::wrap(fmt::format("failed to make new item visible for '{}'", target->Title),
                            st.error()));
        }
        // The staging item is not needed once the copy is visible, and failing to remove it does
        // not fail the switch.
        auto removed = client.Request("RemoveSceneItem",
                                      {{"sceneName", auxScene}, {"sceneItemId", stagingItem}});
        if (!removed) {
            log_->Debug("Could not remove temp scene item (may already be gone)", "sceneItemId",
                        stagingItem, "error", removed.error());
        }
    }

    // With a shared name, freeInputName already removed the previous input before creation.
    // Cleaning it up here would find and remove the new input instead.
    if (previous && !sharedInput) {
        log_->InfoGui("Cleaning up previous program", "program", DisplayName(previous));
        cleanupSpecificProgram(client, mainScene, *previous);
    }
    // Any other input in the main scene that carries the managed prefix is removed. A failure here
    // only warns, because the new program is already on air.
    if (Status st = cleanupOrphanedManagedSources(client, mainScene, previous, target); !st) {
        log_->Warn("Failed to cleanup orphaned managed sources.", "error", st.error());
    }
    log_->InfoGui("Program switch completed successfully", "target", DisplayName(target));
    // The tick count of seekOffset is divided by 1000000 with integer truncation; for example, a
    // count of 2500000000 gives 2500.
    return SwitchResult{previous, target, static_cast<std::int64_t>(seekOffset.count() / 1000000),
                        GoTime::now()};
}

Result<std::int64_t> Switcher::createOBSInput(obsws::Client& client, const ContextPtr& ctx,
                                              const Program& target, bool& nameOffAir) {
    const std::string name = inputName(target);
    // Non-string entries in the kind list are skipped, and a missing list leaves supported empty,
    // so every kind is then rejected.
    auto kinds = client.Request("GetInputKindList");
    if (!kinds) return Error::wrap("could not fetch supported input kinds", kinds.error());
    std::vector<std::string> supported;
    if (auto list = kinds->find("inputKinds"); list != kinds->end() && list->is_array()) {
        for (const auto& kind : *list) {
            if (kind.is_string()) supported.push_back(kind.get<std::string>());
        }
    }
    if (std::find(supported.begin(), supported.end(), target.InputKind) == supported.end()) {
        log_->Error("Input kind not supported by OBS", "requested",
                    logger::clientText(target.InputKind), "supported", supported);
        return Error(fmt::format("input kind {} is not supported by OBS",
                                 goQuote(logger::clientText(target.InputKind))));
    }
    // Whatever can fail is asked before an input of the same name is taken off air.
    auto settings = creationSettings(client, target);
    if (!settings) return Error::wrap("failed to create input in temp scene", settings.error());
    // A failure to free the name only warns and creation still goes ahead; CreateInput then fails
    // if the name is still taken, since OBS input names are unique.
    if (Status st = freeInputName(client, ctx, name, nameOffAir); !st) {
        log_->Warn("Failed to remove existing input, will attempt to continue", "error", st.error(),
                   "inputName", logger::clientText(name));
    }
    auto item =
        createInputInScene(client, config_.ScheduleSceneAux, name, target, std::move(*settings));
    if (!item) return Error::wrap("failed to create input in temp scene", item.error());
    log_->Debug("Successfully created scene item in temp scene", "sceneItemId", *item, "scene",
                config_.ScheduleSceneAux);
    return item;
}

// Starts from OBS's defaults for the kind, or an empty object when the response has none. It
// writes the address, then overlays the program's settings, so those win over both.
Result<json> Switcher::creationSettings(obsws::Client& client, const Program& program) {
    auto defaults = client.Request("GetInputDefaultSettings", {{"inputKind", program.InputKind}});
    if (!defaults) {
        return Error::wrap(fmt::format("could not get default settings for kind '{}'",
                                       logger::clientText(program.InputKind)),
                           defaults.error());
    }
    json settings = json::object();
    if (auto it = defaults->find("defaultInputSettings");
        it != defaults->end() && it->is_object()) {
        settings = *it;
    }
    settings = withAddress(std::move(settings), program.InputKind, program.URI);
    return mergeSettings(std::move(settings), program.InputSettings, *log_);
}

// Probes through GetInputSettings. Success means the input exists, the not-found status means it
// does not, and any other failure is passed up.
Result<bool> Switcher::inputExists(obsws::Client& client, const std::string& name) {
    auto settings = client.Request("GetInputSettings", {{"inputName", name}});
    if (settings) return true;
    if (settings.error().status() == kResourceNotFound) return false;
    return Error::wrap("error checking if input exists", settings.error());
}

// OBS frees a removed input, and with it its name, only once nothing holds it any more: a scene
// that is not rendered keeps the input's items until they are removed one by one, and a rendered
// scene's render and audio threads let go a frame or two after that. So the input's items in
// both scenes go first, then the input itself (for items elsewhere: OBS drops those as their
// scene renders), and the name is awaited before anything is created under it.
Status Switcher::freeInputName(obsws::Client& client, const ContextPtr& ctx,
                               const std::string& name, bool& nameOffAir) {
    auto exists = inputExists(client, name);
    if (!exists) return Error::wrap("error checking if input exists for removal", exists.error());
    // A name that no input holds counts as already off air.
    if (!*exists) {
        nameOffAir = true;
        return Status::success();
    }
    log_->Debug("Removing existing input", "inputName", logger::clientText(name));
    // nameOffAir turns true right after the main scene's items are removed and before the
    // auxiliary scene is touched, so any later failure still reports the previous program as off
    // air.
    if (Status st = removeItemsOf(client, config_.ScheduleScene, name); !st) {
        return Error::wrap("failed to remove existing input", st.error());
    }
    nameOffAir = true;
    if (Status st = removeItemsOf(client, config_.ScheduleSceneAux, name); !st) {
        return Error::wrap("failed to remove existing input", st.error());
    }
    // Without items left the input may be gone already.
    auto removed = client.Request("RemoveInput", {{"inputName", name}});
    if (!removed && removed.error().status() != kResourceNotFound) {
        return Error::wrap("failed to remove existing input", removed.error());
    }
    return awaitNameFree(client, ctx, name);
}

Status Switcher::removeItemsOf(obsws::Client& client, const std::string& scene,
                               const std::string& name) {
    auto list = client.Request("GetSceneItemList", {{"sceneName", scene}});
    if (!list) return Error::wrap("could not get scene item list", list.error());
    auto items = list->find("sceneItems");
    // A response without a sceneItems array counts as having no items.
    if (items == list->end() || !items->is_array()) return Status::success();
    for (const auto& item : *items) {
        auto source = item.find("sourceName");
        // A non-string sourceName never equals name, so such items are skipped.
        if (source == item.end() || *source != name) continue;
        auto id = sceneItemId(item);
        if (!id) continue;
        auto removed =
            client.Request("RemoveSceneItem", {{"sceneName", scene}, {"sceneItemId", *id}});
        // The first failed removal stops the loop, and items already removed stay removed.
        if (!removed) return removed.error();
    }
    return Status::success();
}

// Polls inputExists every release_.poll until the name is free, the limit has passed, or ctx ends.
// Each check comes before the limit test, so a name freed at the last poll still succeeds. For
// example, with a 50 ms poll and a 1 s limit, checks fall at about 0, 50 and so on up to 1000 ms:
// roughly 21 of them plus request time.
Status Switcher::awaitNameFree(obsws::Client& client, const ContextPtr& ctx,
                               const std::string& name) {
    const auto begin = std::chrono::steady_clock::now();
    for (;;) {
        auto exists = inputExists(client, name);
        if (!exists) return exists.error();
        const auto waited = std::chrono::steady_clock::now() - begin;
        if (!*exists) {
            log_->Debug("OBS let go of the removed input's name", "inputName",
                        logger::clientText(name), "waited",
                        std::chrono::duration_cast<Duration>(waited));
            return Status::success();
        }
        if (waited >= release_.limit) {
            return Error(fmt::format("OBS still holds the removed input {} after its removal",
                                     durationString(release_.limit)));
        }
        // waitFor returning true is taken to mean the context ended, and the switch stops with the
        // context's error.
        if (ctx->waitFor(release_.poll)) return Error(ctx->err());
    }
}

Result<std::int64_t> Switcher::createInputInScene(obsws::Client& client, const std::string& scene,
                                                  const std::string& name, const Program& program,
                                                  json settings) {
    log_->Debug("Attempting to create OBS input", "inputName", logger::clientText(name), "scene",
                scene);
    // sceneItemEnabled false creates the item hidden; PerformSwitch only ever shows the main-scene
    // copy.
    json data = {{"sceneName", scene},
                 {"inputName", name},
                 {"inputKind", program.InputKind},
                 {"sceneItemEnabled", false}};
    // An empty settings object is left out of the request.
    if (!settings.empty()) data["inputSettings"] = std::move(settings);
    auto created = client.Request("CreateInput", data);
    if (!created) return created.error();
    return sceneItemId(*created);
}

Status Switcher::applyTransformsToSceneItem(obsws::Client& client, const std::string& scene,
                                            std::int64_t item, const json& transform) {
    // The stretch default is set first, and mergeUserTransform then reads it back as the base for
    // the user's transform.
    if (Status st = applyDefaultTransform(client, scene, item); !st) {
        log_->Warn("Failed to apply default transform to scene item.", "error", st.error());
    }
    auto merged = mergeUserTransform(client, scene, item, transform);
    if (!merged) {
        return Error::wrap(fmt::format("could not merge user transform for item {}", item),
                           merged.error());
    }
    auto set = client.Request(
        "SetSceneItemTransform",
        {{"sceneName", scene}, {"sceneItemId", item}, {"sceneItemTransform", *merged}});
    if (!set) return set.error();
    return Status::success();
}

Status Switcher::applyDefaultTransform(obsws::Client& client, const std::string& scene,
                                       std::int64_t item) {
    auto video = client.Request("GetVideoSettings");
    if (!video) return Error::wrap("could not get canvas video settings", video.error());
    // A missing canvas width or height reaches stretchTransform as 0.
    auto stretch =
        stretchTransform(numberField(*video, "baseWidth"), numberField(*video, "baseHeight"));
    auto set = client.Request(
        "SetSceneItemTransform",
        {{"sceneName", scene}, {"sceneItemId", item}, {"sceneItemTransform", toJson(stretch)}});
    if (!set) return set.error();
    return Status::success();
}

Result<json> Switcher::mergeUserTransform(obsws::Client& client, const std::string& scene,
                                          std::int64_t item, const json& transform) {
    auto current =
        client.Request("GetSceneItemTransform", {{"sceneName", scene}, {"sceneItemId", item}});
    if (!current) return Error::wrap("could not get current transform to merge", current.error());
    auto received = current->find("sceneItemTransform");
    // A response without sceneItemTransform is decoded from an empty object instead of failing.
    auto base =
        decodeOver(SceneItemTransform{}, received != current->end() ? *received : json::object());
    if (!base) return Error::wrap("could not get current transform to merge", base.error());
    // A null user transform sends the current transform back as it was read, after its round trip
    // through SceneItemTransform.
    if (transform.is_null()) return toJson(*base);
    // The user's transform is decoded over the current one rather than over a fresh default.
    auto merged = decodeOver(*base, transform);
    if (!merged) return Error::wrap("failed to unmarshal user transform over base", merged.error());
    return toJson(*merged);
}

Result<std::int64_t> Switcher::duplicateSceneItem(obsws::Client& client, const std::string& from,
                                                  const std::string& to, std::int64_t item) {
    log_->Debug("Duplicating scene item", "from", from, "to", to, "id", item);
    auto copy =
        client.Request("DuplicateSceneItem",
                       {{"sceneName", from}, {"sceneItemId", item}, {"destinationSceneName", to}});
    if (!copy) {
        return Error::wrap(fmt::format("API call to duplicate scene item {} failed", item),
                           copy.error());
    }
    return sceneItemId(*copy);
}

Status Switcher::setSceneItemEnabled(obsws::Client& client, const std::string& scene,
                                     std::int64_t item, bool enabled) {
    log_->Debug("Setting scene item visibility", "scene", scene, "id", item, "enabled", enabled);
    auto set = client.Request(
        "SetSceneItemEnabled",
        {{"sceneName", scene}, {"sceneItemId", item}, {"sceneItemEnabled", enabled}});
    if (!set) return set.error();
    return Status::success();
}

void Switcher::removeOBSInput(obsws::Client& client, const std::string& scene,
                              const Program& program) {
    const std::string name = inputName(program);
    // Every request here has its result ignored: the rollback does what it can and reports
    // nothing.
    auto found = client.Request("GetSceneItemId", {{"sceneName", scene}, {"sourceName", name}});
    if (found) {
        if (auto id = sceneItemId(*found)) {
            (void)client.Request("RemoveSceneItem", {{"sceneName", scene}, {"sceneItemId", *id}});
        }
    }
    (void)client.Request("RemoveInput", {{"inputName", name}});
}

void Switcher::cleanupSpecificProgram(obsws::Client& client, const std::string& scene,
                                      const Program& program) {
    const std::string name = inputName(program);
    log_->Debug("Cleaning up specific program", "name", logger::clientText(name), "scene", scene);
    auto found = client.Request("GetSceneItemId", {{"sceneName", scene}, {"sourceName", name}});
    // A failed lookup and a response without an id both end in the same debug log.
    auto id = found ? sceneItemId(*found) : Result<std::int64_t>(found.error());
    // When the item is found, it is hidden and then removed, with both results ignored.
    if (!id) {
        log_->Debug("Scene item not found (may have been removed already)", "name",
                    logger::clientText(name), "error", id.error());
    } else {
        (void)setSceneItemEnabled(client, scene, *id, false);
        (void)client.Request("RemoveSceneItem", {{"sceneName", scene}, {"sceneItemId", *id}});
    }
    // The input is removed even when no item was found, because it can exist without an item in
    // this scene.
    if (auto removed = client.Request("RemoveInput", {{"inputName", name}}); !removed) {
        log_->Debug("Could not remove input source (may not exist)", "name",
                    logger::clientText(name), "error", removed.error());
    }
}

Status Switcher::cleanupOrphanedManagedSources(obsws::Client& client, const std::string& scene,
                                               const ProgramPtr& previous,
                                               const ProgramPtr& target) {
    // The previous program's name is kept as well, since its input may still be in the scene when
    // it shares the target's name.
    std::set<std::string> keep;
    if (previous) keep.insert(inputName(*previous));
    if (target) keep.insert(inputName(*target));
    auto list = client.Request("GetSceneItemList", {{"sceneName", scene}});
    if (!list) return Error::wrap("could not get scene item list", list.error());
    const std::string& prefix = config_.SourceNamePrefix;
    int removed = 0;
    if (auto items = list->find("sceneItems"); items != list->end() && items->is_array()) {
        for (const auto& item : *items) {
            auto source = item.find("sourceName");
            if (source == item.end() || !source->is_string()) continue;
            const auto name = source->get<std::string>();
            // Only names that start with the prefix are managed. With an empty prefix, every input
            // except the kept ones is removed.
            if (name.compare(0, prefix.size(), prefix) != 0 || keep.count(name) > 0) continue;
            auto id = sceneItemId(item);
            if (!id) continue;
            log_->InfoGui("Removing orphaned managed source", "name", logger::clientText(name));
            (void)setSceneItemEnabled(client, scene, *id, false);
            (void)client.Request("RemoveSceneItem", {{"sceneName", scene}, {"sceneItemId", *id}});
            // Results of hiding and removing are ignored, so the count also includes items whose
            // removal failed.
            ++removed;
        }
    }
    if (removed > 0) log_->InfoGui("Cleaned up orphaned sources", "count", removed);
    // Failed single removals never fail the call; only a failed item list does.
    return Status::success();
}

}  // namespace trevanik::obsclient::switcher
