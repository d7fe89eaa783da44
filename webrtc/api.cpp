#include "webrtc/api.h"

#include <charconv>

#include "webrtc/dtls_transport.h"
#include "webrtc/main_loop.h"
#include "webrtc/peer_connection.h"

namespace webrtc {

using trevanik::Error;

std::optional<std::pair<std::string, int>> parseStunUrl(const std::string& url) {
    static const std::string kScheme = "stun:";
    if (url.rfind(kScheme, 0) != 0) return std::nullopt;
    std::string rest = url.substr(kScheme.size());
    std::string host;
    std::string port;
    if (!rest.empty() && rest.front() == '[') {
        auto close = rest.find(']');
        if (close == std::string::npos) return std::nullopt;
        host = rest.substr(1, close - 1);
        rest = rest.substr(close + 1);
        if (!rest.empty()) {
            if (rest.front() != ':') return std::nullopt;
            port = rest.substr(1);
        }
    } else {
        auto colon = rest.find(':');
        host = rest.substr(0, colon);
        if (colon != std::string::npos) port = rest.substr(colon + 1);
    }
    if (host.empty() || host.find_first_of("/?#@ ") != std::string::npos) return std::nullopt;
    int number = 3478;
    if (!port.empty() || rest.find(':') != std::string::npos) {
        auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), number);
        if (ec != std::errc() || end != port.data() + port.size() || number < 1 || number > 65535) {
            return std::nullopt;
        }
    }
    return std::pair{host, number};
}

trevanik::Result<std::shared_ptr<API>> API::New(Settings settings) {
    auto certificate = Certificate::Generate();
    if (!certificate) return certificate.error();
    auto dtls = DtlsContext::Create(certificate.value());
    if (!dtls) return dtls.error();
    std::shared_ptr<API> api(new API());
    api->settings_ = std::make_shared<const Settings>(std::move(settings));
    api->dtls_ = dtls.value();
    api->loop_ = MainLoop::Start();
    return api;
}

API::~API() = default;

trevanik::Result<std::shared_ptr<PeerConnection>> API::NewPeerConnection(
    const Configuration& configuration) {
    std::optional<std::pair<std::string, int>> stun;
    for (const auto& server : configuration.iceServers) {
        for (const auto& url : server.urls) {
            auto parsed = parseStunUrl(url);
            if (!parsed) return Error("unsupported ICE server \"" + url + "\"");
            if (!stun) stun = parsed;
        }
    }
    std::shared_ptr<PeerConnection> pc(new PeerConnection(loop_, settings_, dtls_, stun));
    if (auto s = pc->init(); !s) return s.error();
    return pc;
}

}  // namespace webrtc
