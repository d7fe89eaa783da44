/*
 * Keeps the state of the fake OBS: scenes with their items, inputs by name, the input kinds and
 * their default settings, video size, virtual camera, version strings, plus a request log, a fault
 * list and connection counters, all guarded by the one mutex mu_. Each public method locks mu_,
 * while helpers such as findScene, held, addItemLocked, releaseIfUnheld and freeReleased take no
 * lock and run under their caller's. A request goes through handle, which counts it, frees
 * late-removed inputs whose grace has run out, dispatches to handleLocked and then calls
 * changed(). changed() bumps changes_ and wakes cv_, which is what waitUntil waits on.
 */
#include "tests/support/fake_obs/model.h"

#include <algorithm>

namespace trevanik::fake_obs {

namespace {

// Status codes of the protocol.
constexpr int kUnknownRequestType = 204;
constexpr int kMissingRequestField = 300;
constexpr int kInvalidRequestFieldType = 401;
constexpr int kResourceNotFound = 600;
constexpr int kResourceAlreadyExists = 601;
constexpr int kInvalidInputKind = 605;

// A failed Reply carries the protocol code and the comment, with null data.
Reply failure(int code, std::string comment) {
    return Reply{false, code, std::move(comment), nullptr};
}

// Every success uses status 100 and an empty comment; data stays null unless the request returns
// some.
Reply success(Json data = nullptr) {
    return Reply{true, 100, "", std::move(data)};
}

// A field check: the value when present with the right type, else the failure to answer.
struct Field {
    // When both value and error are empty, an optional field was simply absent.
    const Json* value = nullptr;
    std::optional<Reply> error;
};

// The type test is a member predicate such as &Json::is_string. A data value that is not an object
// counts as missing every key. A present field of the wrong type fails with 401 even when it is
// optional. Example: {"sceneName": 3} checked with is_string gives "The field value of `sceneName`
// is invalid."
Field field(const Json& data, const char* key, bool (Json::*isType)() const noexcept,
            bool required = true) {
    if (!data.is_object() || !data.contains(key)) {
        if (!required) return {};
        return {nullptr, failure(kMissingRequestField,
                                 std::string("Your request is missing the `") + key + "` field.")};
    }
    const Json& v = data.at(key);
    if (!(v.*isType)()) {
        return {nullptr, failure(kInvalidRequestFieldType,
                                 std::string("The field value of `") + key + "` is invalid.")};
    }
    return {&v, std::nullopt};
}

// Every new scene item starts from this transform. SetSceneItemTransform merges into it, so a key
// absent here, such as cropToBounds, appears only once a client sets it.
Json defaultTransform() {
    // obs-websocket 5.1 reports eighteen fields; "cropToBounds" came later.
    return Json{{"alignment", 5},      {"boundsAlignment", 0},
                {"boundsHeight", 0.0}, {"boundsType", "OBS_BOUNDS_NONE"},
                {"boundsWidth", 0.0},  {"cropBottom", 0},
                {"cropLeft", 0},       {"cropRight", 0},
                {"cropTop", 0},        {"height", 0.0},
                {"positionX", 0.0},    {"positionY", 0.0},
                {"rotation", 0.0},     {"scaleX", 1.0},
                {"scaleY", 1.0},       {"sourceHeight", 0.0},
                {"sourceWidth", 0.0},  {"width", 0.0}};
}

// Any key other than these two is accepted when it is a number, including keys the default
// transform lacks; those get added to the item.
bool validTransformValue(const std::string& key, const Json& v) {
    if (key == "boundsType") return v.is_string();
    if (key == "cropToBounds") return v.is_boolean();
    return v.is_number();
}

}  // namespace

// setInputKinds can later replace the kind list without touching defaults_, so a listed kind with
// no entry here answers an empty default object.
Model::Model() : kinds_{"ffmpeg_source", "browser_source", "vlc_source", "color_source_v3"} {
    defaults_["ffmpeg_source"] = Json{{"buffering_mb", 2}, {"is_local_file", true}};
    defaults_["browser_source"] = Json{{"width", 800}, {"height", 600}, {"fps", 30}};
    defaults_["vlc_source"] = Json{{"loop", true}, {"shuffle", false}};
    defaults_["color_source_v3"] = Json{{"color", 4294967295u}, {"width", 0}, {"height", 0}};
}

// Runs with mu_ held. The counter lets waitUntil tell a real change from a timeout or a spurious
// wake.
void Model::changed() {
    ++changes_;
    cv_.notify_all();
}

// Linear search by exact name; the pointer refers into scenes_ and is only used while mu_ is held.
Model::Scene* Model::findScene(const std::string& name) {
    for (auto& s : scenes_) {
        if (s.name == name) return &s;
    }
    return nullptr;
}

// Shares the search with the non-const overload; that overload writes nothing, so casting away
// const does not modify the model.
const Model::Scene* Model::findScene(const std::string& name) const {
    return const_cast<Model*>(this)->findScene(name);
}

// Inputs and scenes share one namespace, so CreateScene and CreateInput each refuse a name that
// either one already uses.
bool Model::nameTaken(const std::string& name) const {
    return inputs_.count(name) > 0 || findScene(name) != nullptr;
}

// Item ids count up per scene from 1 and are never reused. Example: with items 1 and 2, removing 2
// still makes the next id 3.
std::int64_t Model::addItemLocked(Scene& scene, const std::string& source, bool enabled) {
    SceneItem item{scene.nextItemId++, source, enabled, defaultTransform()};
    scene.items.push_back(item);
    return item.id;
}

// A duplicate name leaves the scenes as they are but still wakes waiters.
void Model::addScene(const std::string& name) {
    std::lock_guard lock(mu_);
    if (!findScene(name)) scenes_.push_back(Scene{name, 1, {}});
    changed();
}

// Replaces any input of the same name, with no check against scene names.
void Model::addInput(const std::string& name, const std::string& kind, Json settings) {
    std::lock_guard lock(mu_);
    inputs_[name] = Input{name, kind, std::move(settings)};
    changed();
}

// Test setup is lenient: a missing scene is created, and a source that is neither an input nor a
// scene becomes a color_source_v3 input with empty settings. A scene name as the source nests that
// scene.
std::int64_t Model::addSceneItem(const std::string& scene, const std::string& sourceName,
                                 bool enabled) {
    std::lock_guard lock(mu_);
    Scene* s = findScene(scene);
    if (!s) {
        scenes_.push_back(Scene{scene, 1, {}});
        s = &scenes_.back();
    }
    if (!inputs_.count(sourceName) && !findScene(sourceName)) {
        inputs_[sourceName] = Input{sourceName, "color_source_v3", Json::object()};
    }
    auto id = addItemLocked(*s, sourceName, enabled);
    changed();
    return id;
}

// This setter and the next two do not call changed(), so a waiter sees the new value only on its
// next 20 ms poll.
void Model::setInputKinds(std::vector<std::string> kinds) {
    std::lock_guard lock(mu_);
    kinds_ = std::move(kinds);
}

void Model::setDefaultSettings(const std::string& kind, Json settings) {
    std::lock_guard lock(mu_);
    defaults_[kind] = std::move(settings);
}

void Model::setVideoSize(int width, int height) {
    std::lock_guard lock(mu_);
    width_ = width;
    height_ = height;
}

void Model::setVirtualCamActive(bool active) {
    std::lock_guard lock(mu_);
    virtualCam_ = active;
    changed();
}

// Once this is set, RemoveInput and RemoveSceneItem only mark an unused input as released, and it
// stays listed for this many further handled requests.
void Model::setLateRemoval(int requestsStillKnown) {
    std::lock_guard lock(mu_);
    lateRemoval_ = requestsStillKnown;
}

// True when any item in any scene uses the input as its source.
bool Model::held(const std::string& input) const {
    return std::any_of(scenes_.begin(), scenes_.end(), [&](const Scene& s) {
        return std::any_of(s.items.begin(), s.items.end(),
                           [&](const SceneItem& i) { return i.sourceName == input; });
    });
}

// Records the handled_ count at the moment of release; try_emplace keeps the first count if the
// same input is released again.
void Model::releaseIfUnheld(const std::string& input) {
    if (!lateRemoval_ || !inputs_.count(input) || held(input)) return;
    released_.try_emplace(input, handled_);
}

// Example: an input released during request 5 with lateRemoval_ 2 is still there for requests 6
// and 7 (neither is greater than 7), and request 8 erases it before it is dispatched.
void Model::freeReleased() {
    for (auto it = released_.begin(); it != released_.end();) {
        const auto& [name, at] = *it;
        if (held(name)) {  // taken up again by a scene meanwhile
            it = released_.erase(it);
        } else if (handled_ > at + static_cast<std::uint64_t>(*lateRemoval_)) {
            inputs_.erase(name);
            it = released_.erase(it);
        } else {
            ++it;
        }
    }
}

// Both strings come back in GetVersion.
void Model::setObsVersion(std::string obs, std::string webSocket) {
    std::lock_guard lock(mu_);
    obsVersion_ = std::move(obs);
    webSocketVersion_ = std::move(webSocket);
}

std::vector<std::string> Model::sceneNames() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> names;
    for (const auto& s : scenes_) names.push_back(s.name);
    return names;
}

// Returns a copy; an unknown scene gives an empty list, just like an empty scene.
std::vector<SceneItem> Model::sceneItems(const std::string& scene) const {
    std::lock_guard lock(mu_);
    const Scene* s = findScene(scene);
    return s ? s->items : std::vector<SceneItem>{};
}

// A copy, so the caller may keep it after the lock is released.
std::optional<Input> Model::input(const std::string& name) const {
    std::lock_guard lock(mu_);
    auto it = inputs_.find(name);
    if (it == inputs_.end()) return std::nullopt;
    return it->second;
}

std::vector<std::string> Model::inputNames() const {
    std::lock_guard lock(mu_);
    std::vector<std::string> names;
    for (const auto& [name, in] : inputs_) names.push_back(name);
    return names;
}

void Model::addFault(Fault fault) {
    std::lock_guard lock(mu_);
    faults_.push_back(std::move(fault));
}

void Model::clearFaults() {
    std::lock_guard lock(mu_);
    faults_.clear();
}

// Faults are tried in insertion order, and the first live match wins. An empty requestType matches
// every type, and a missing matches predicate matches every data value. A positive times counts
// down to 0, after which the fault is skipped but kept; a negative times never runs out. Example:
// times 2 answers two requests, then the next fault or none applies.
std::optional<Fault> Model::takeFault(const std::string& type, const Json& data) {
    std::lock_guard lock(mu_);
    for (auto& f : faults_) {
        if (f.times == 0) continue;
        if (!f.requestType.empty() && f.requestType != type) continue;
        if (f.matches && !f.matches(data)) continue;
        if (f.times > 0) --f.times;
        return f;
    }
    return std::nullopt;
}

// Wakes waiters so a test can wait for a request to be logged.
void Model::logRequest(LoggedRequest request) {
    std::lock_guard lock(mu_);
    log_.push_back(std::move(request));
    changed();
}

std::vector<LoggedRequest> Model::requests() const {
    std::lock_guard lock(mu_);
    return log_;
}

// No changed() here, since clearing is a test action rather than something to wait for.
void Model::clearRequests() {
    std::lock_guard lock(mu_);
    log_.clear();
}

// Returns the 1-based count of connections accepted so far, which serves as the new connection's
// number.
int Model::noteAccepted() {
    std::lock_guard lock(mu_);
    changed();
    return ++accepted_;
}

// Keeps only the latest Identify message.
void Model::noteIdentified(const Json& identify) {
    std::lock_guard lock(mu_);
    ++identified_;
    lastIdentify_ = identify;
    changed();
}

// Only identified connections are subtracted, so identified_ stays the count of open identified
// connections.
void Model::noteClosed(bool wasIdentified) {
    std::lock_guard lock(mu_);
    if (wasIdentified) --identified_;
    changed();
}

void Model::noteSubprotocol(std::string offered) {
    std::lock_guard lock(mu_);
    lastSubprotocol_ = std::move(offered);
}

int Model::accepted() const {
    std::lock_guard lock(mu_);
    return accepted_;
}

int Model::identified() const {
    std::lock_guard lock(mu_);
    return identified_;
}

std::optional<Json> Model::lastIdentify() const {
    std::lock_guard lock(mu_);
    return lastIdentify_;
}

std::optional<std::string> Model::lastSubprotocol() const {
    std::lock_guard lock(mu_);
    return lastSubprotocol_;
}

// pred runs with mu_ released, so it can call this Model's locking queries. Each round waits for
// changes_ to move or for 20 ms, whichever comes first, capped at the deadline, and the deadline
// gets one final pred check. Example: a 50 ms timeout with no changes checks at about 0, 20, 40
// and 50 ms.
bool Model::waitUntil(const std::function<bool()>& pred, Millis timeout) const {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    std::unique_lock lock(mu_);
    for (;;) {
        // Taken before unlocking, so a change made while pred runs makes the next wait return at
        // once.
        const std::uint64_t seen = changes_;
        lock.unlock();
        if (pred()) return true;
        lock.lock();
        // Changes outside the model (bus events, client state) are caught by a short re-poll.
        const auto wake = std::min(deadline, std::chrono::steady_clock::now() + Millis(20));
        cv_.wait_until(lock, wake, [&] { return changes_ != seen; });
        if (std::chrono::steady_clock::now() >= deadline) {
            lock.unlock();
            return pred();
        }
    }
}

// handled_ counts every request, even failed or unknown ones, and drives the late-removal grace.
// Waiters are woken even when the reply is a failure.
Reply Model::handle(const std::string& type, const Json& data) {
    std::lock_guard lock(mu_);
    ++handled_;
    if (lateRemoval_) freeReleased();
    Reply reply = handleLocked(type, data);
    changed();
    return reply;
}

// Runs under mu_ held by handle. Each branch validates fields in a fixed order and answers with
// the first failure found.
Reply Model::handleLocked(const std::string& type, const Json& data) {
    auto sceneNotFound = [](const std::string& name) {
        return failure(kResourceNotFound, "No scene was found by the name of `" + name + "`.");
    };
    // Only called once the id has passed the integer check, so get<std::int64_t> does not throw
    // here.
    auto itemIn = [&](Scene& scene, const Json& id) -> SceneItem* {
        for (auto& item : scene.items) {
            if (item.id == id.get<std::int64_t>()) return &item;
        }
        return nullptr;
    };
    // Most requests name a scene and one of its items.
    auto sceneItem = [&](Scene*& scene, SceneItem*& item) -> std::optional<Reply> {
        // Order of checks: sceneName, then sceneItemId, then the scene, then the item. On success
        // scene and item point at live entries.
        auto name = field(data, "sceneName", &Json::is_string);
        if (name.error) return name.error;
        auto id = field(data, "sceneItemId", &Json::is_number_integer);
        if (id.error) return id.error;
        scene = findScene(name.value->get<std::string>());
        if (!scene) return sceneNotFound(name.value->get<std::string>());
        item = itemIn(*scene, *id.value);
        if (!item)
            return failure(kResourceNotFound,
                           "No scene items were found in the specified scene by that ID.");
        return std::nullopt;
    };

    // rpcVersion is fixed at 1 and availableRequests is empty.
    if (type == "GetVersion") {
        return success(Json{{"obsVersion", obsVersion_},
                            {"obsWebSocketVersion", webSocketVersion_},
                            {"rpcVersion", 1},
                            {"availableRequests", Json::array()},
                            {"supportedImageFormats", Json::array({"png"})},
                            {"platform", "linux"},
                            {"platformDescription", "fake"}});
    }
    if (type == "GetStats") {
        return success(Json{{"cpuUsage", 1.5},
                            {"memoryUsage", 200.0},
                            {"activeFps", 30.0},
                            {"renderSkippedFrames", 0},
                            {"renderTotalFrames", 1000}});
    }
    if (type == "GetVirtualCamStatus") return success(Json{{"outputActive", virtualCam_}});
    // The first stored scene is reported as the current program scene; with no scenes this is an
    // empty string.
    if (type == "GetSceneList") {
        Json scenes = Json::array();
        int index = 0;
        for (const auto& s : scenes_)
            scenes.push_back({{"sceneIndex", index++}, {"sceneName", s.name}});
        return success(Json{{"currentProgramSceneName", scenes_.empty() ? "" : scenes_[0].name},
                            {"currentPreviewSceneName", nullptr},
                            {"scenes", scenes}});
    }
    if (type == "CreateScene") {
        auto name = field(data, "sceneName", &Json::is_string);
        if (name.error) return *name.error;
        const auto n = name.value->get<std::string>();
        if (nameTaken(n))
            return failure(kResourceAlreadyExists, "A source already exists by that scene name.");
        scenes_.push_back(Scene{n, 1, {}});
        return success();
    }
    // sourceType is always OBS_SOURCE_TYPE_INPUT, and inputKind is null when the source is not an
    // input (a nested scene, say). sceneItemIndex is the position in the stored order.
    if (type == "GetSceneItemList") {
        auto name = field(data, "sceneName", &Json::is_string);
        if (name.error) return *name.error;
        const Scene* s = findScene(name.value->get<std::string>());
        if (!s) return sceneNotFound(name.value->get<std::string>());
        Json items = Json::array();
        int index = 0;
        for (const auto& item : s->items) {
            auto in = inputs_.find(item.sourceName);
            items.push_back({{"sceneItemId", item.id},
                             {"sceneItemIndex", index++},
                             {"sceneItemEnabled", item.enabled},
                             {"sceneItemLocked", false},
                             {"sceneItemTransform", item.transform},
                             {"sourceName", item.sourceName},
                             {"sourceType", "OBS_SOURCE_TYPE_INPUT"},
                             {"inputKind", in != inputs_.end() ? Json(in->second.kind) : Json()},
                             {"isGroup", nullptr}});
        }
        return success(Json{{"sceneItems", items}});
    }
    // id and source are copied before erase_if because item points into the vector being erased
    // from.
    if (type == "RemoveSceneItem") {
        Scene* scene = nullptr;
        SceneItem* item = nullptr;
        if (auto err = sceneItem(scene, item)) return *err;
        const auto id = item->id;
        const std::string source = item->sourceName;
        std::erase_if(scene->items, [id](const SceneItem& i) { return i.id == id; });
        releaseIfUnheld(source);
        return success();
    }
    if (type == "GetInputKindList") return success(Json{{"inputKinds", kinds_}});
    // Both requests look the input up the same way and differ only after it is found.
    if (type == "GetInputSettings" || type == "RemoveInput") {
        auto name = field(data, "inputName", &Json::is_string);
        if (name.error) return *name.error;
        const auto n = name.value->get<std::string>();
        auto in = inputs_.find(n);
        if (in == inputs_.end())
            return failure(kResourceNotFound, "No source was found by the name of `" + n + "`.");
        if (type == "GetInputSettings") {
            return success(
                Json{{"inputKind", in->second.kind}, {"inputSettings", in->second.settings}});
        }
        // Late removal leaves the input and its items in place. While any item still uses the
        // input, nothing is recorded and it stays listed.
        if (lateRemoval_) {
            releaseIfUnheld(n);
            return success();
        }
        // Immediate removal also drops every item that uses it, in every scene.
        inputs_.erase(in);
        // Removing an input removes its items from every scene.
        for (auto& s : scenes_) {
            std::erase_if(s.items, [&](const SceneItem& i) { return i.sourceName == n; });
        }
        return success();
    }
    // The kind must be in kinds_ or the reply is 605; a listed kind with no defaults entry gets an
    // empty object.
    if (type == "GetInputDefaultSettings") {
        auto kind = field(data, "inputKind", &Json::is_string);
        if (kind.error) return *kind.error;
        const auto k = kind.value->get<std::string>();
        if (std::find(kinds_.begin(), kinds_.end(), k) == kinds_.end()) {
            return failure(kInvalidInputKind, "Your specified input kind is not supported by OBS.");
        }
        auto d = defaults_.find(k);
        return success(
            Json{{"defaultInputSettings", d != defaults_.end() ? d->second : Json::object()}});
    }
    // Fields are checked in the order sceneName, inputName, inputKind, then the optional
    // inputSettings and sceneItemEnabled, and only after that the scene, the name and the kind.
    // The new item is enabled unless told otherwise, and its id comes back: in a scene holding
    // items 1 and 2 it is 3.
    if (type == "CreateInput") {
        auto scene = field(data, "sceneName", &Json::is_string);
        if (scene.error) return *scene.error;
        auto name = field(data, "inputName", &Json::is_string);
        if (name.error) return *name.error;
        auto kind = field(data, "inputKind", &Json::is_string);
        if (kind.error) return *kind.error;
        auto settings = field(data, "inputSettings", &Json::is_object, false);
        if (settings.error) return *settings.error;
        auto enabled = field(data, "sceneItemEnabled", &Json::is_boolean, false);
        if (enabled.error) return *enabled.error;
        Scene* s = findScene(scene.value->get<std::string>());
        if (!s) return sceneNotFound(scene.value->get<std::string>());
        const auto n = name.value->get<std::string>();
        if (nameTaken(n))
            return failure(kResourceAlreadyExists, "A source already exists by that input name.");
        const auto k = kind.value->get<std::string>();
        if (std::find(kinds_.begin(), kinds_.end(), k) == kinds_.end()) {
            return failure(kInvalidInputKind, "Your specified input kind is not supported by OBS.");
        }
        inputs_[n] = Input{n, k, settings.value ? *settings.value : Json::object()};
        auto id = addItemLocked(*s, n, enabled.value ? enabled.value->get<bool>() : true);
        return success(Json{{"sceneItemId", id}});
    }
    // Base and output size are the same configured size; the frame rate is always 30/1.
    if (type == "GetVideoSettings") {
        return success(Json{{"fpsNumerator", 30},
                            {"fpsDenominator", 1},
                            {"baseWidth", width_},
                            {"baseHeight", height_},
                            {"outputWidth", width_},
                            {"outputHeight", height_}});
    }
    if (type == "GetSceneItemTransform") {
        Scene* scene = nullptr;
        SceneItem* item = nullptr;
        if (auto err = sceneItem(scene, item)) return *err;
        return success(Json{{"sceneItemTransform", item->transform}});
    }
    // All keys are validated before any is applied, so one bad value leaves the transform
    // untouched. Example: {"positionX": 10, "boundsType": 5} fails on boundsType and positionX
    // stays as it was. Keys not sent keep their old values.
    if (type == "SetSceneItemTransform") {
        Scene* scene = nullptr;
        SceneItem* item = nullptr;
        if (auto err = sceneItem(scene, item)) return *err;
        auto t = field(data, "sceneItemTransform", &Json::is_object);
        if (t.error) return *t.error;
        for (const auto& [key, v] : t.value->items()) {
            if (!validTransformValue(key, v)) {
                return failure(kInvalidRequestFieldType,
                               "The field value of `" + key + "` is invalid.");
            }
        }
        for (const auto& [key, v] : t.value->items()) item->transform[key] = v;
        return success();
    }
    // With no destination the copy goes into the same scene. Its id comes from the destination
    // scene's counter, and it keeps the source, enabled flag and transform. The copy is made
    // before push_back, so a same-scene append does not read through a moved item.
    if (type == "DuplicateSceneItem") {
        Scene* scene = nullptr;
        SceneItem* item = nullptr;
        if (auto err = sceneItem(scene, item)) return *err;
        auto dest = field(data, "destinationSceneName", &Json::is_string, false);
        if (dest.error) return *dest.error;
        Scene* to = dest.value ? findScene(dest.value->get<std::string>()) : scene;
        if (!to) return sceneNotFound(dest.value->get<std::string>());
        SceneItem copy = *item;
        copy.id = to->nextItemId++;
        to->items.push_back(copy);
        return success(Json{{"sceneItemId", copy.id}});
    }
    // Only the flag changes; the item keeps its id and place.
    if (type == "SetSceneItemEnabled") {
        Scene* scene = nullptr;
        SceneItem* item = nullptr;
        if (auto err = sceneItem(scene, item)) return *err;
        auto enabled = field(data, "sceneItemEnabled", &Json::is_boolean);
        if (enabled.error) return *enabled.error;
        item->enabled = enabled.value->get<bool>();
        return success();
    }
    // When several items share the source, the earliest in stored order is returned.
    if (type == "GetSceneItemId") {
        auto scene = field(data, "sceneName", &Json::is_string);
        if (scene.error) return *scene.error;
        auto source = field(data, "sourceName", &Json::is_string);
        if (source.error) return *source.error;
        Scene* s = findScene(scene.value->get<std::string>());
        if (!s) return sceneNotFound(scene.value->get<std::string>());
        for (const auto& item : s->items) {
            if (item.sourceName == source.value->get<std::string>()) {
                return success(Json{{"sceneItemId", item.id}});
            }
        }
        return failure(kResourceNotFound,
                       "No scene items were found in the specified scene by that name.");
    }
    // Every type not handled above lands here with status 204.
    return failure(kUnknownRequestType, "Your request type is not valid.");
}

}  // namespace trevanik::fake_obs
