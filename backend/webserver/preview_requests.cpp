/*
 * Turns a client's startPreview, stopPreview and disconnect messages into calls on a preview
 * manager. The manager's outcomes go back to that client, by its identifier, through the send
 * function. The start payload is decoded first: key names match regardless of case, and unknown
 * keys are ignored. The manager is made once, in the constructor. When that fails, each request is
 * answered or skipped without it. The callbacks given to the manager capture this, and the
 * destructor shuts the manager down.
 */
#include "backend/webserver/preview_requests.h"

#include <strings.h>

#include "backend/webserver/redact.h"
#include "base/json_decode.h"

namespace trevanik::webserver {

namespace {

// The length check comes first, so strncasecmp compares whole keys: "URI" matches "uri", but
// "uriX" does not.
bool keyIs(std::string_view key, std::string_view want) {
    return key.size() == want.size() && ::strncasecmp(key.data(), want.data(), want.size()) == 0;
}

}  // namespace

Result<StartPreviewPayload> decodeStartPreviewPayload(std::string_view raw) {
    // Copying the settings recurses once per level: a deeper payload is never parsed.
    Result<OrderedJson> decoded = decodeJson(raw);
    // A syntax error comes back as the decoder's own error.
    if (!decoded) return decoded.error();
    const OrderedJson& doc = *decoded;
    // A null payload is no request either: it would start the companion on an empty address.
    if (!doc.is_object()) return Error("payload is not a JSON object");
    StartPreviewPayload p;
    for (const auto& [key, value] : doc.items()) {
        // A null value counts as absent, and the field keeps its default.
        if (value.is_null()) continue;
        // Points at the text field the key names, or is null for any other key.
        std::string* text = keyIs(key, "inputKind") ? &p.InputKind
                            : keyIs(key, "uri")     ? &p.URI
                                                    : nullptr;
        if (text) {
            // A wrong type fails the whole payload and names the key as the client spelled it,
            // e.g. "URI is not a text".
            if (!value.is_string()) return Error(key + " is not a text");
            *text = value.get<std::string>();
        } else if (keyIs(key, "inputSettings")) {
            if (!value.is_object()) return Error(key + " is not an object");
            p.InputSettings = value;
        }
    }
    // No field is required here: a payload with none of the keys gives empty fields.
    return p;
}

// The three warnings take their clock from options.timers. Member initializers run before the
// body, so they read it before options is moved into the manager.
PreviewRequests::PreviewRequests(const logger::LoggerPtr& log, const std::string& hlsPath,
                                 sourcepreview::Options options, SendFunc send)
    : logger_(log),
      send_(std::move(send)),
      badPayloadWarning_(sourcepreview::clockOf(options.timers)),
      startFailedWarning_(sourcepreview::clockOf(options.timers)),
      previewErrorWarning_(sourcepreview::clockOf(options.timers)) {
    // A failure leaves manager_ empty and is only logged. Every later request then takes the
    // no-manager path.
    auto manager = sourcepreview::Manager::New(log, hlsPath, std::move(options));
    if (manager.ok()) {
        manager_ = std::move(manager.value());
    } else {
        logger_->Error("Failed to create preview manager", "error", manager.error());
    }
}

PreviewRequests::~PreviewRequests() {
    shutdown();
}

void PreviewRequests::handleStartPreview(const std::string& clientID, const std::string& remoteAddr,
                                         const AddressKey& address, const std::string& rawPayload) {
    logger_->ClientDebug({address}, "Received startPreview request", "clientID", clientID,
                         "remoteAddr", remoteAddr);
    // Even without a manager the client still gets a previewError reply.
    if (!manager_) {
        logger_->ClientWarn({address}, "Preview manager not available");
        sendPreviewError(clientID, "Preview system not available");
        return;
    }
    auto payload = decodeStartPreviewPayload(rawPayload);
    if (!payload.ok()) {
        // Bad payloads go through the rare warning, so a client that repeats them does not log a
        // line each time.
        logger_->Rarely(logger::Level::Error, badPayloadWarning_,
                        "Failed to parse startPreview payload", "error", payload.error());
        sendPreviewError(clientID, "Invalid preview request format");
        return;
    }
    logger_->ClientInfo({address, logger::ClientKind::Preview}, "Starting preview", "clientID",
                        clientID, "remoteAddr", remoteAddr, "inputKind", payload->InputKind, "uri",
                        redactAddress(payload->URI));
    sourcepreview::Callbacks callbacks;
    // Each callback copies clientID and address but captures this, so it uses this object whenever
    // the manager calls it.
    callbacks.onReady = [this, clientID, address](const std::string& url) {
        sendPreviewReady(clientID, address, url);
    };
    callbacks.onError = [this, clientID](const std::string& message) {
        sendPreviewError(clientID, message);
    };
    callbacks.onStopped = [this, clientID, address](const std::string& reason) {
        sendPreviewStopped(clientID, address, reason);
    };
    // The payload's fields are moved into the request, and payload is not read after this.
    sourcepreview::PreviewRequest request{.connectionID = clientID,
                                          .remoteAddr = remoteAddr,
                                          .address = address,
                                          .sourceURI = std::move(payload->URI),
                                          .inputKind = std::move(payload->InputKind),
                                          .inputSettings = std::move(payload->InputSettings)};
    Status st = manager_->StartPreview(request, std::move(callbacks));
    // The manager has already told the browser through onError, and logged a failure of ours
    // on every occurrence.
    if (!st.ok()) {
        logger_->Rarely(logger::Level::Error, startFailedWarning_, "Failed to start preview",
                        "error", st.error());
    }
}

void PreviewRequests::handleStopPreview(const std::string& clientID, const std::string& remoteAddr,
                                        const AddressKey& address) {
    logger_->ClientDebug({address}, "Received stopPreview request", "clientID", clientID,
                         "remoteAddr", remoteAddr);
    if (!manager_) {
        logger_->ClientWarn({address}, "Preview manager not available");
        return;
    }
    Status st = manager_->StopPreview(clientID);
    if (!st.ok()) {
        logger_->ClientWarn({address}, "Failed to stop preview", "error", st.error(), "clientID",
                            clientID, "remoteAddr", remoteAddr);
    } else {
        logger_->ClientDebug({address}, "Preview stopped successfully", "clientID", clientID,
                             "remoteAddr", remoteAddr);
    }
}

void PreviewRequests::handleClientDisconnected(const std::string& clientID, const std::string& ip,
                                               const AddressKey& address,
                                               const std::string& reason) {
    logger_->ClientDebug({address}, "Client disconnected, checking for active previews", "clientID",
                         clientID, "ip", ip, "reason", reason);
    if (!manager_) return;
    bool hadPreview = false;
    // hadPreview tells an actual stop from a client that had no preview, and so picks the info or
    // debug line.
    Status st = manager_->StopPreview(clientID, &hadPreview);
    if (!st.ok()) {
        logger_->ClientWarn({address}, "Failed to stop preview", "error", st.error(), "clientID",
                            clientID, "remoteAddr", ip);
    } else if (hadPreview) {
        logger_->ClientInfo({address}, "Stopped active preview for disconnected client", "clientID",
                            clientID, "ip", ip);
    } else {
        logger_->ClientDebug({address}, "No active preview to stop for disconnected client",
                             "clientID", clientID, "ip", ip);
    }
}

// The destructor calls this too, and it does nothing when there is no manager.
void PreviewRequests::shutdown() {
    if (!manager_) return;
    logger_->Debug("Shutting down preview manager");
    if (Status st = manager_->Shutdown(); !st.ok()) {
        logger_->Error("Error shutting down preview manager", "error", st.error());
    }
}

void PreviewRequests::sendPreviewReady(const std::string& clientID, const AddressKey& address,
                                       const std::string& hlsURL) {
    logger_->ClientInfo({address}, "Preview ready, sending to client", "clientID", clientID,
                        "hlsURL", hlsURL);
    OrderedJson payload;
    payload["hlsUrl"] = hlsURL;
    // The message type names the event, and the payload holds only {"hlsUrl": url}.
    send_(clientID, "previewReady", payload);
}

void PreviewRequests::sendPreviewError(const std::string& clientID, const std::string& message) {
    // Each error sent to a client passes through here, the missing-manager and bad-payload cases
    // included, so the line is logged only rarely.
    logger_->Rarely(logger::Level::Warn, previewErrorWarning_, "Preview error, sending to client",
                    "clientID", clientID, "error", message);
    OrderedJson payload;
    payload["error"] = message;
    send_(clientID, "previewError", payload);
}

void PreviewRequests::sendPreviewStopped(const std::string& clientID, const AddressKey& address,
                                         const std::string& reason) {
    logger_->ClientInfo({address}, "Preview stopped, sending notification to client", "clientID",
                        clientID, "reason", reason);
    OrderedJson payload;
    payload["reason"] = reason;
    send_(clientID, "previewStopped", payload);
}

}  // namespace trevanik::webserver
