// The scripted OBS behind the fake server: its scenes, inputs and items, and the answers to
// requests, with the status codes of the protocol. Thread-safe.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "tests/support/fake_obs/fake_obs.h"

namespace trevanik::fake_obs {

struct Reply {
    bool ok = true;
    int code = 100;
    std::string comment;
    Json data;  // responseData; null for none
};

class Model {
  public:
    Model();

    Reply handle(const std::string& type, const Json& data);

    void addScene(const std::string& name);
    void addInput(const std::string& name, const std::string& kind, Json settings);
    std::int64_t addSceneItem(const std::string& scene, const std::string& sourceName,
                              bool enabled);
    void setInputKinds(std::vector<std::string> kinds);
    void setDefaultSettings(const std::string& kind, Json settings);
    void setVideoSize(int width, int height);
    void setVirtualCamActive(bool active);
    void setLateRemoval(int requestsStillKnown);
    void setObsVersion(std::string obs, std::string webSocket);

    std::vector<std::string> sceneNames() const;
    std::vector<SceneItem> sceneItems(const std::string& scene) const;
    std::optional<Input> input(const std::string& name) const;
    std::vector<std::string> inputNames() const;

    void addFault(Fault fault);
    void clearFaults();
    // The first fault that matches, counted as used; none when the request runs normally.
    std::optional<Fault> takeFault(const std::string& type, const Json& data);

    void logRequest(LoggedRequest request);
    std::vector<LoggedRequest> requests() const;
    void clearRequests();

    // Bookkeeping of connections, for tests to wait on.
    int noteAccepted();
    void noteIdentified(const Json& identify);
    void noteClosed(bool wasIdentified);
    void noteSubprotocol(std::string offered);
    int accepted() const;
    int identified() const;
    std::optional<Json> lastIdentify() const;
    std::optional<std::string> lastSubprotocol() const;

    bool waitUntil(const std::function<bool()>& pred, Millis timeout) const;

  private:
    struct Scene {
        std::string name;
        std::int64_t nextItemId = 1;
        std::vector<SceneItem> items;
    };
    Scene* findScene(const std::string& name);
    const Scene* findScene(const std::string& name) const;
    bool nameTaken(const std::string& name) const;
    std::int64_t addItemLocked(Scene& scene, const std::string& source, bool enabled);
    void changed();  // with mu_ held
    // Late removal, with mu_ held: whether any scene still holds an item of the input; the
    // input's release once nothing holds it; and the freeing of those released long enough ago.
    bool held(const std::string& input) const;
    void releaseIfUnheld(const std::string& input);
    void freeReleased();

    Reply handleLocked(const std::string& type, const Json& data);

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::uint64_t changes_ = 0;

    std::vector<Scene> scenes_;
    std::map<std::string, Input> inputs_;
    std::vector<std::string> kinds_;
    std::map<std::string, Json> defaults_;
    int width_ = 1920;
    int height_ = 1080;
    bool virtualCam_ = false;
    std::string obsVersion_ = "29.0.2";
    std::string webSocketVersion_ = "5.1.0";

    std::optional<int> lateRemoval_;  // requests a released input stays known; none: off
    std::uint64_t handled_ = 0;       // requests handled so far
    std::map<std::string, std::uint64_t> released_;  // input -> the request that released it

    std::vector<Fault> faults_;
    std::vector<LoggedRequest> log_;
    int accepted_ = 0;
    int identified_ = 0;
    std::optional<Json> lastIdentify_;
    std::optional<std::string> lastSubprotocol_;
};

}  // namespace trevanik::fake_obs
