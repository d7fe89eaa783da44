// A client of the obs-websocket protocol version 5: identification with optional password,
// concurrent requests matched by id, and the connection's event queue.
#pragma once

#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/context.h"
#include "base/gotime.h"
#include "base/result.h"
#include "backend/logger/logger.h"
#include "backend/obsclient/internal/obsws/protocol.h"

namespace trevanik::obsclient::obsws {

struct Options {
    std::string host = "localhost";
    int port = 4455;
    std::string password;  // used only when the server asks for authentication
    Duration dialTimeout = std::chrono::seconds(5);
    Duration handshakeTimeout = std::chrono::seconds(5);  // WebSocket opening and identification
    Duration requestTimeout = std::chrono::seconds(5);
    Duration closeTimeout = std::chrono::seconds(1);  // bound on the closing handshake
    int eventSubscriptions = kEventSubscriptionsAll;
    std::size_t maxMessageBytes = 16 * 1024 * 1024;
    std::size_t eventQueueCapacity = 1024;
};

class Session;

class Client {
  public:
    // Dials, opens the WebSocket and identifies. An ended `cancel` context aborts the attempt.
    static Result<std::shared_ptr<Client>> Connect(const Options& options, logger::LoggerPtr log,
                                                   ContextPtr cancel = nullptr);

    ~Client();
    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;

    // Sends one request and waits for its response up to the request time-out. Safe to call from
    // several threads at once. A failed request carries the server's status code as its status().
    Result<nlohmann::json> Request(std::string_view requestType,
                                   const nlohmann::json& requestData = nullptr);

    // The next event; none when the connection has ended and every event was taken, or when ctx
    // ended first.
    std::optional<Event> NextEvent(const ContextPtr& ctx);

    // Starts a bounded close and returns at once; pending and later requests fail.
    void Close();
    bool closed() const;

  private:
    explicit Client(std::shared_ptr<Session> session);
    std::shared_ptr<Session> session_;
    std::thread ioThread_;
};

}  // namespace trevanik::obsclient::obsws
