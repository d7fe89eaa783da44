/*
 * Opens the rig's own obs-websocket client to OBS on the local host, retrying until a deadline,
 * and wraps its requests in queries that return plain structs. A thread started in the constructor
 * drains the client's event stream into a timestamped list under a mutex, and eventsSince reads
 * copies of that list. The destructor cancels the context, closes the client and then joins that
 * thread, so the recorder's NextEvent loop can end before the join. JSON fields that are missing
 * or null fall back to defaults instead of failing.
 */
#include "tests/e2e/obs_probe.h"

#include <QByteArray>

#include "backend/logger/logger.h"

namespace trevanik::e2e {

namespace {

// Status that inputExists reads as the input being absent rather than as a failure.
constexpr int kResourceNotFound = 600;

// Gives fallback when key is absent or null; any other value goes through get<T>, which throws if
// its JSON type does not fit T.
template <class T>
T field(const nlohmann::json& obj, const char* key, T fallback) {
    auto it = obj.find(key);
    if (it == obj.end() || it->is_null()) return fallback;
    return it->get<T>();
}

}  // namespace

Result<std::unique_ptr<ObsProbe>> ObsProbe::connect(int port, const std::string& password,
                                                    std::chrono::milliseconds patience) {
    // The probe's own protocol lines would only drown the rig's report.
    auto log = logger::Logger::NewLogger({}, logger::Level::Error, logger::Level::Error,
                                         logger::Level::Error, "");
    obsclient::obsws::Options options;
    options.host = "127.0.0.1";
    options.port = port;
    options.password = password;
    options.requestTimeout = std::chrono::seconds(10);
    // The deadline is fixed once, so the total wait can exceed patience by one connect attempt and
    // one 200 ms pause.
    auto deadline = std::chrono::steady_clock::now() + patience;
    auto wait = Context::background();
    for (;;) {
        auto client = obsclient::obsws::Client::Connect(options, log);
        // The constructor is private, so a successful connect here is the only way to get a probe.
        if (client) return std::unique_ptr<ObsProbe>(new ObsProbe(std::move(client.value())));
        if (std::chrono::steady_clock::now() >= deadline) {
            // Only the last attempt's error is kept in the wrapped error.
            return Error::wrap("OBS did not accept a connection in time", client.error());
        }
        // A background context that is never cancelled here, so this is a plain 200 ms pause
        // between attempts.
        wait->waitFor(std::chrono::milliseconds(200));
    }
}

ObsProbe::ObsProbe(std::shared_ptr<obsclient::obsws::Client> client)
    : client_(std::move(client)), ctx_(Context::background()) {
    // Started in the body, after client_ and ctx_ are set, because record reads both.
    recorder_ = std::thread([this] { record(); });
}

ObsProbe::~ObsProbe() {
    ctx_->cancel();
    client_->Close();
    recorder_.join();
}

void ObsProbe::record() {
    // Runs until NextEvent returns nothing, which the destructor brings about by cancelling ctx_
    // and closing the client.
    while (auto event = client_->NextEvent(ctx_)) {
        std::lock_guard lock(mu_);
        // The timestamp is taken on arrival, so events_ stays in arrival order.
        events_.push_back({std::chrono::steady_clock::now(), event->type, event->data});
    }
}

Result<nlohmann::json> ObsProbe::request(std::string_view type, const nlohmann::json& data) {
    return client_->Request(type, data);
}

Result<std::vector<std::string>> ObsProbe::sceneNames() {
    auto list = request("GetSceneList");
    if (!list) return list.error();
    std::vector<std::string> names;
    // A reply without "scenes" gives an empty list; a scene without a name gives "".
    for (const auto& scene : list->value("scenes", nlohmann::json::array())) {
        names.push_back(field<std::string>(scene, "sceneName", ""));
    }
    return names;
}

Result<std::vector<SceneItem>> ObsProbe::sceneItems(const std::string& scene) {
    auto list = request("GetSceneItemList", {{"sceneName", scene}});
    if (!list) return list.error();
    std::vector<SceneItem> items;
    for (const auto& item : list->value("sceneItems", nlohmann::json::array())) {
        items.push_back({field<std::int64_t>(item, "sceneItemId", 0),
                         field<std::string>(item, "sourceName", ""),
                         field<std::string>(item, "inputKind", ""),
                         field<bool>(item, "sceneItemEnabled", false)});
    }
    return items;
}

Result<bool> ObsProbe::inputExists(const std::string& name) {
    auto settings = request("GetInputSettings", {{"inputName", name}});
    if (settings) return true;
    // Any other error is passed on unchanged.
    if (settings.error().status() == kResourceNotFound) return false;
    return settings.error();
}

Result<std::string> ObsProbe::screenshotPng(const std::string& scene) {
    auto shot = request("GetSourceScreenshot", {{"sourceName", scene}, {"imageFormat", "png"}});
    if (!shot) return shot.error();
    std::string data = field<std::string>(*shot, "imageData", "");
    auto comma = data.find(',');
    // The prefix must start the string, so the first comma is the one ending it; for
    // "data:image/png;base64,iVBO..." the comma is at index 21 and decoding starts at 22.
    if (data.rfind("data:image/png;base64,", 0) != 0 || comma == std::string::npos) {
        return Error("screenshot is not a PNG data URL");
    }
    // The decoded bytes go into a std::string, which may hold zero bytes.
    QByteArray png = QByteArray::fromBase64(QByteArray::fromStdString(data.substr(comma + 1)));
    return png.toStdString();
}

std::vector<RecordedEvent> ObsProbe::eventsSince(
    std::chrono::steady_clock::time_point since) const {
    std::lock_guard lock(mu_);
    std::vector<RecordedEvent> out;
    for (const auto& e : events_) {
        // Inclusive: an event stamped exactly at since is returned.
        if (e.at >= since) out.push_back(e);
    }
    return out;
}

}  // namespace trevanik::e2e
