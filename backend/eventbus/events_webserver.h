// Records of browser traffic and of the web server; every topic begins with "webserver".
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/address_key.h"
#include "base/go_json.h"
#include "base/gotime.h"

namespace trevanik::eventbus {

struct WebServerStarted {
    std::string Port;
    bool UseTLS = false;
    std::vector<std::string> IPs;
    GoTime Timestamp;
    std::string_view GetTopic() const { return "webserver.lifecycle.started"; }
};

struct WebServerStopped {
    std::string Reason;
    GoTime Timestamp;
    std::string_view GetTopic() const { return "webserver.lifecycle.stopped"; }
};

struct WebSocketClientConnected {
    std::string ClientID;
    std::string IP;
    std::string UserAgent;
    GoTime Timestamp;
    std::string_view GetTopic() const { return "webserver.websocket.clientConnected"; }
};

struct WebSocketClientDisconnected {
    std::string ClientID;
    std::string IP;
    std::string UserAgent;
    std::string Reason;
    GoTime Timestamp;
    std::string_view GetTopic() const { return "webserver.websocket.clientDisconnected"; }
};

// JSON text as encodeJson writes it, shared without a copy by every message made from it.
using SharedJson = std::shared_ptr<const std::string>;
inline SharedJson shareJson(const OrderedJson& value) {
    return std::make_shared<const std::string>(encodeJson(value));
}

struct WebSocketSendMessageToClient {
    std::string ClientID;
    std::string MessageType;
    // The message's payload, sent as it is (none sends null).
    SharedJson Payload;
    std::string_view GetTopic() const { return "webserver.websocket.sendToClient"; }
};

struct WebSocketBroadcastMessage {
    std::string MessageType;
    std::string Payload;  // raw JSON text, sent as it is
    std::string_view GetTopic() const { return "webserver.websocket.broadcast"; }
};

struct WebSocketClientsChanged {
    GoTime Timestamp;
    std::int64_t Count = 0;
    std::string_view GetTopic() const { return "webserver.stats.websocketClientsChanged"; }
};

struct WebRTCConnectionsChanged {
    GoTime Timestamp;
    std::int64_t Count = 0;
    std::string_view GetTopic() const { return "webserver.stats.webrtcConnectionsChanged"; }
};

// The requests carry the address key of the browser's connection too (its peer as the server
// counts it, never proxy headers), for the log, where the lines each address sets off spend its
// own share of what a minute may hold.
struct GetScheduleRequested {
    std::string ClientID;
    AddressKey Address;
    std::string_view GetTopic() const { return "webserver.command.getSchedule"; }
};

struct CommitScheduleRequested {
    std::string ClientID;
    std::string Payload;  // the "commitSchedule" message's payload, unparsed
    AddressKey Address;
    std::string_view GetTopic() const { return "webserver.command.commitSchedule"; }
};

struct GetStatusRequested {
    std::string ClientID;
    AddressKey Address;
    std::string_view GetTopic() const { return "webserver.command.getStatus"; }
};

struct StatusResponse {
    std::string ClientID;
    bool OBSConnected = false;
    std::string OBSVersion;
    bool VirtualCamActive = false;
    std::string_view GetTopic() const { return "webserver.response.status"; }
};

}  // namespace trevanik::eventbus
