// A browser console's WebSocket on trevanik's "/ws", as the rig uses it: send one command,
// wait for a given answer.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace trevanik::e2e {

class ConsoleClient {
  public:
    // user empty: no Authorization header.
    static Result<std::unique_ptr<ConsoleClient>> connect(const std::string& host, int port,
                                                          const std::string& user,
                                                          const std::string& password,
                                                          std::chrono::milliseconds limit);
    ~ConsoleClient();
    ConsoleClient(const ConsoleClient&) = delete;
    ConsoleClient& operator=(const ConsoleClient&) = delete;

    Status send(const std::string& action, const nlohmann::json& payload);
    // The payload of the first message with that action, also among those passed over by
    // earlier waits.
    Result<nlohmann::json> waitFor(const std::string& action, std::chrono::milliseconds limit);

  private:
    struct Impl;
    explicit ConsoleClient(std::unique_ptr<Impl> impl);
    std::unique_ptr<Impl> impl_;
};

}  // namespace trevanik::e2e
