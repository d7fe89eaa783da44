// A fake obs-websocket 5 server for tests: a small scripted OBS (scenes, inputs, scene items,
// virtual camera), a log of every request, injected faults, and events and raw messages on demand.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace trevanik::fake_obs {

using Json = nlohmann::json;
using Millis = std::chrono::milliseconds;

struct SceneItem {
    std::int64_t id = 0;
    std::string sourceName;
    bool enabled = true;
    Json transform;  // the item's full transform as the fake reports it
};

struct Input {
    std::string name;
    std::string kind;
    Json settings;  // the settings given at creation
};

struct LoggedRequest {
    std::string type;
    Json data;       // requestData; null when the request carried none
    int connection;  // 1 for the first accepted connection, 2 for the next, ...
};

enum class FaultAction {
    Fail,     // answer with a failed status (code, comment)
    Delay,    // answer normally after `delay`
    NoReply,  // never answer
    Drop,     // drop the connection without answering
};

struct Fault {
    std::string requestType;                   // empty: every request type
    std::function<bool(const Json&)> matches;  // on requestData; empty: every request
    FaultAction action = FaultAction::Fail;
    int code = 702;  // RequestProcessingFailed
    std::string comment = "injected failure";
    Millis delay{0};
    int times = -1;  // how many matching requests it affects; -1 for every one
};

class FakeObsServer {
  public:
    struct Options {
        std::string password;  // empty: no authentication
        std::string obsVersion = "29.0.2";
        std::string webSocketVersion = "5.1.0";
        int port = 0;  // 0: a free port
    };

    // Listens on 127.0.0.1 at once, at a free port unless the options name one.
    FakeObsServer();
    explicit FakeObsServer(Options options);
    ~FakeObsServer();
    FakeObsServer(const FakeObsServer&) = delete;
    FakeObsServer& operator=(const FakeObsServer&) = delete;

    int port() const;

    // The scripted OBS. Input kinds default to ffmpeg_source, browser_source, vlc_source and
    // color_source_v3; the canvas to 1920x1080.
    void addScene(const std::string& name);
    void addInput(const std::string& name, const std::string& kind, Json settings = Json::object());
    // Adds the input (kind "color_source_v3") too when there is none of that name.
    std::int64_t addSceneItem(const std::string& scene, const std::string& sourceName,
                              bool enabled = true);
    void setInputKinds(std::vector<std::string> kinds);
    void setDefaultSettings(const std::string& kind, Json settings);
    void setVideoSize(int width, int height);
    // With emitEvent, also sends "VirtualcamStateChanged" to every identified client.
    void setVirtualCamActive(bool active, bool emitEvent = false);
    // OBS lets go of a removed input late, and the fake then does too: RemoveInput only marks the
    // input removed and leaves its scene items where they are (OBS drops them as it renders their
    // scene, which the fake never does), and an input is freed, its name with it, only after
    // `requestsStillKnown` further requests once its last item has gone (OBS frees it a frame or
    // more later, once its render and audio threads let go). An input whose last item goes is
    // freed so even when it was never removed, as in OBS. Off by default: RemoveInput then
    // removes the input and its items at once, and an input outlives its items.
    void setLateRemoval(int requestsStillKnown);

    std::vector<std::string> sceneNames() const;
    std::vector<SceneItem> sceneItems(const std::string& scene) const;
    // Inputs that OBS still knows, those removed but not yet freed included.
    std::optional<Input> input(const std::string& name) const;
    std::vector<std::string> inputNames() const;

    // Connections.
    void setPassword(std::string password);
    void setSendHello(bool send);  // false: accept the WebSocket and then say nothing
    void stopListening();          // OBS goes away: drops every connection, refuses new ones
    void startListening();         // comes back on the same port
    void dropConnections();        // closes every socket without a closing handshake
    void closeConnections(std::uint16_t code, const std::string& reason);
    // A hung OBS: every connection reads one more message and then nothing, not even a close.
    void stopReadingAfterNextMessage();
    int connectionsAccepted() const;
    int identifiedConnections() const;  // currently open and identified
    std::optional<Json> lastIdentify() const;
    std::optional<std::string> lastSubprotocolOffered() const;

    // Messages to every identified connection.
    void emitEvent(const std::string& type, Json data, int intent = 1 << 10);
    void sendRaw(const std::string& text);

    // Faults, applied in the order added: the first that matches a request acts on it.
    void addFault(Fault fault);
    void clearFaults();

    // The request log.
    std::vector<LoggedRequest> requests() const;
    std::vector<std::string> requestTypes() const;
    void clearRequests();

    // Polls pred whenever the fake's state changes, until it holds or the time-out passes.
    bool waitUntil(const std::function<bool()>& pred, Millis timeout = Millis(5000)) const;
    bool waitForIdentified(int count, Millis timeout = Millis(5000)) const;
    bool waitForRequest(const std::string& type, int count = 1,
                        Millis timeout = Millis(5000)) const;

    class Impl;

  private:
    std::unique_ptr<Impl> impl_;
};

}  // namespace trevanik::fake_obs
