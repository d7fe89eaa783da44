// The rig's own obs-websocket connection: asks OBS Studio what is on air, independent of
// trevanik, and records every event OBS sends meanwhile.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/result.h"
#include "backend/obsclient/internal/obsws/client.h"

namespace trevanik::e2e {

struct SceneItem {
    std::int64_t id = 0;
    std::string sourceName;
    std::string inputKind;
    bool enabled = false;
};

struct RecordedEvent {
    std::chrono::steady_clock::time_point at;
    std::string type;
    nlohmann::json data;
};

class ObsProbe {
  public:
    // Connects, trying again until patience runs out: OBS listens a moment after it starts.
    static Result<std::unique_ptr<ObsProbe>> connect(int port, const std::string& password,
                                                     std::chrono::milliseconds patience);
    ~ObsProbe();
    ObsProbe(const ObsProbe&) = delete;
    ObsProbe& operator=(const ObsProbe&) = delete;

    Result<nlohmann::json> request(std::string_view type,
                                   const nlohmann::json& data = nlohmann::json::object());

    Result<std::vector<std::string>> sceneNames();
    Result<std::vector<SceneItem>> sceneItems(const std::string& scene);
    // False when OBS answers ResourceNotFound.
    Result<bool> inputExists(const std::string& name);
    // The scene rendered as PNG bytes.
    Result<std::string> screenshotPng(const std::string& scene);

    // Events that arrived at or after since, in arrival order.
    std::vector<RecordedEvent> eventsSince(std::chrono::steady_clock::time_point since) const;

  private:
    ObsProbe(std::shared_ptr<obsclient::obsws::Client> client);
    void record();

    std::shared_ptr<obsclient::obsws::Client> client_;
    ContextPtr ctx_;
    mutable std::mutex mu_;
    std::vector<RecordedEvent> events_;
    std::thread recorder_;
};

}  // namespace trevanik::e2e
