// obs-websocket 5 message shapes: op codes, the Identify and Request messages, and decoding of
// whatever the server sends.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace trevanik::obsclient::obsws {

inline constexpr std::string_view kSubprotocol = "obswebsocket.json";
inline constexpr int kRpcVersion = 1;
// Every event category that is not high-volume.
inline constexpr int kEventSubscriptionsAll = 2047;

enum class OpCode : int {
    Hello = 0,
    Identify = 1,
    Identified = 2,
    Reidentify = 3,
    Event = 5,
    Request = 6,
    RequestResponse = 7,
    RequestBatch = 8,
    RequestBatchResponse = 9,
};

// One decoded server message: its op code and its "d" object.
struct Message {
    int op = -1;
    nlohmann::json d;
};

// Fails for anything that is not a JSON object with an integer "op" and an object "d".
Result<Message> parseMessage(std::string_view text);

// Identify (op 1); the authentication string is left out when the server asked for none.
std::string identifyMessage(const std::optional<std::string>& authentication,
                            int eventSubscriptions);

// Request (op 6); requestData is left out when it is null.
std::string requestMessage(std::string_view requestType, std::string_view requestId,
                           const nlohmann::json& requestData);

struct Event {
    std::string type;
    int intent = 0;
    nlohmann::json data;  // null when the event carries none
};

// The "d" of an Event message; fails when "eventType" is missing.
Result<Event> parseEvent(const nlohmann::json& d);

// The "d" of a RequestResponse, split into what a caller needs.
struct Response {
    std::string requestType;
    std::string requestId;
    bool success = false;
    int code = 0;
    std::string comment;
    nlohmann::json data;  // responseData; an empty object when absent
};
Result<Response> parseResponse(const nlohmann::json& d);

}  // namespace trevanik::obsclient::obsws
