// Shared helpers of the OBS client tests: programs, scene items of the fake OBS, and a recorder
// of what the client publishes on the bus.
#pragma once

#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "backend/eventbus/eventbus.h"
#include "backend/eventbus/events.h"
#include "backend/logger/logger.h"
#include "base/context.h"
#include "base/gotime.h"
#include "tests/support/fake_obs/fake_obs.h"
#include "tests/support/log_capture/log_capture.h"

namespace trevanik::obsclient::testing {

using trevanik::testing::LogCapture;

inline eventbus::ProgramPtr makeProgram(std::string id, std::string title, std::string source,
                                        std::string kind = "ffmpeg_source",
                                        std::string uri = "D:\\media\\clip.mp4",
                                        nlohmann::json settings = nullptr,
                                        nlohmann::json transform = nullptr) {
    auto p = std::make_shared<eventbus::Program>();
    p->ID = std::move(id);
    p->Title = std::move(title);
    p->SourceName = std::move(source);
    p->InputKind = std::move(kind);
    p->URI = std::move(uri);
    p->InputSettings = std::move(settings);
    p->Transform = std::move(transform);
    return p;
}

// "name shown" or "name hidden" for each item of a scene of the fake OBS, in order.
inline std::vector<std::string> itemsOf(const fake_obs::FakeObsServer& obs,
                                        const std::string& scene) {
    std::vector<std::string> out;
    for (const auto& item : obs.sceneItems(scene)) {
        out.push_back(item.sourceName + (item.enabled ? " shown" : " hidden"));
    }
    return out;
}

// Records every OBS-client record published on the bus, in order.
class BusRecorder {
  public:
    explicit BusRecorder(eventbus::EventBus& bus) {
        add<eventbus::OBSConnected>(bus, [](const auto& e) { return "connected " + e.OBSVersion; });
        add<eventbus::OBSDisconnected>(bus, [](const auto& e) {
            return "disconnected " + (e.Error ? e.Error->text() : std::string("<nil>"));
        });
        add<eventbus::OBSVirtualCamStarted>(bus,
                                            [](const auto&) { return std::string("camStarted"); });
        add<eventbus::OBSVirtualCamStopped>(bus,
                                            [](const auto&) { return std::string("camStopped"); });
        add<eventbus::OBSProgramChanged>(bus, [this](const eventbus::OBSProgramChanged& e) {
            changes_.push_back(e);
            return "changed " + (e.PreviousProgram ? e.PreviousProgram->ID : "-") + " -> " +
                   (e.CurrentProgram ? e.CurrentProgram->ID : "-");
        });
        add<eventbus::StatusResponse>(bus, [this](const eventbus::StatusResponse& e) {
            statuses_.push_back(e);
            return "status " + e.ClientID;
        });
    }
    ~BusRecorder() {
        for (auto& u : unsubscribe_) u();
    }

    std::vector<std::string> events() const {
        std::lock_guard lock(mu_);
        return events_;
    }
    int count(const std::string& event) const {
        auto all = events();
        return static_cast<int>(std::count(all.begin(), all.end(), event));
    }
    int countPrefix(const std::string& prefix) const {
        auto all = events();
        return static_cast<int>(std::count_if(
            all.begin(), all.end(), [&](const std::string& e) { return e.rfind(prefix, 0) == 0; }));
    }
    std::vector<eventbus::OBSProgramChanged> changes() const {
        std::lock_guard lock(mu_);
        return changes_;
    }
    std::vector<eventbus::StatusResponse> statuses() const {
        std::lock_guard lock(mu_);
        return statuses_;
    }
    bool waitFor(const std::function<bool()>& pred,
                 std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        std::unique_lock lock(mu_);
        return cv_.wait_for(lock, timeout, [&] {
            lock.unlock();
            const bool ok = pred();
            lock.lock();
            return ok;
        });
    }
    bool waitForCount(const std::string& event, int n,
                      std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
        return waitFor([&] { return count(event) >= n; }, timeout);
    }

  private:
    template <class T, class F>
    void add(eventbus::EventBus& bus, F describe) {
        auto r = eventbus::Subscribe<T>(bus, "Recorder", [this, describe](const T& e) {
            std::lock_guard lock(mu_);
            events_.push_back(describe(e));
            cv_.notify_all();
        });
        if (r) unsubscribe_.push_back(r.value());
    }

    mutable std::mutex mu_;
    mutable std::condition_variable cv_;
    std::vector<std::string> events_;
    std::vector<eventbus::OBSProgramChanged> changes_;
    std::vector<eventbus::StatusResponse> statuses_;
    std::vector<eventbus::UnsubscribeFunc> unsubscribe_;
};

// The client's pause before a reconnect attempt, ended by the test instead of by time: it keeps
// the length of every pause the client asked for and holds the client in each until released or
// stopped.
class ManualPause {
  public:
    std::function<bool(const ContextPtr&, Duration)> function() const {
        return [state = state_](const ContextPtr& ctx, Duration pause) {
            auto wake = ctx->onCancel([state] {
                { std::lock_guard lock(state->mu); }
                state->cv.notify_all();
            });
            std::unique_lock lock(state->mu);
            state->asked.push_back(pause);
            const std::size_t mine = state->asked.size();
            state->cv.notify_all();
            state->cv.wait(lock, [&] { return ctx->cancelled() || state->released >= mine; });
            return ctx->cancelled();
        };
    }
    // The length of the client's nth pause (from 1), once the client is in it; none when it
    // does not come within the time limit.
    std::optional<Duration> waitForPause(std::size_t n) const {
        std::unique_lock lock(state_->mu);
        if (!state_->cv.wait_for(lock, std::chrono::seconds(10),
                                 [&] { return state_->asked.size() >= n; })) {
            return std::nullopt;
        }
        return state_->asked[n - 1];
    }
    // Ends the pause the client is in, or else the next one it asks for.
    void release() {
        {
            std::lock_guard lock(state_->mu);
            ++state_->released;
        }
        state_->cv.notify_all();
    }

  private:
    struct State {
        std::mutex mu;
        std::condition_variable cv;
        std::vector<Duration> asked;
        std::size_t released = 0;
    };
    std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace trevanik::obsclient::testing
