// The web server's side of source previews: "startPreview" and "stopPreview" from a browser, a
// closed connection, and the manager's results sent back as "previewReady", "previewError" and
// "previewStopped".
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "backend/logger/logger.h"
#include "backend/webserver/internal/sourcepreview/manager.h"
#include "base/address_key.h"
#include "base/go_json.h"
#include "base/rare_warning.h"
#include "base/result.h"

namespace trevanik::webserver {

// What "startPreview" carries. Keys match without regard to case, the last of them wins, null
// leaves a field empty; a payload that is not an object (null included), a key with a value of
// another type, or nesting deeper than kMaxJsonDepth does not decode.
struct StartPreviewPayload {
    std::string InputKind;
    std::string URI;
    OrderedJson InputSettings = OrderedJson::object();
};
Result<StartPreviewPayload> decodeStartPreviewPayload(std::string_view raw);

class PreviewRequests {
  public:
    // Queues one message to one browser connection; never blocks.
    using SendFunc = std::function<void(const std::string& clientID, const std::string& action,
                                        const OrderedJson& payload)>;

    // Creates the preview manager over hlsPath; when that fails the error is logged and every
    // start is answered with "Preview system not available".
    PreviewRequests(const logger::LoggerPtr& log, const std::string& hlsPath,
                    sourcepreview::Options options, SendFunc send);
    ~PreviewRequests();

    // None of these waits for a child: each preview's own thread ends its child and removes its
    // folder, so they return at once whoever calls them.
    // remoteAddr / ip: the client as the log shows it; address: the peer under which its lines
    // count.
    void handleStartPreview(const std::string& clientID, const std::string& remoteAddr,
                            const AddressKey& address, const std::string& rawPayload);
    void handleStopPreview(const std::string& clientID, const std::string& remoteAddr,
                           const AddressKey& address);
    void handleClientDisconnected(const std::string& clientID, const std::string& ip,
                                  const AddressKey& address, const std::string& reason);
    // Stops every preview and removes the preview folder; once.
    void shutdown();

  private:
    void sendPreviewReady(const std::string& clientID, const AddressKey& address,
                          const std::string& hlsURL);
    void sendPreviewError(const std::string& clientID, const std::string& message);
    void sendPreviewStopped(const std::string& clientID, const AddressKey& address,
                            const std::string& reason);

    logger::LoggerPtr logger_;
    SendFunc send_;
    // A client may send bad requests as fast as it likes: their lines come once a minute.
    RareWarning badPayloadWarning_;
    RareWarning startFailedWarning_;
    RareWarning previewErrorWarning_;
    std::unique_ptr<sourcepreview::Manager> manager_;
};

}  // namespace trevanik::webserver
