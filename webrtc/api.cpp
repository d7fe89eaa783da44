/*
 * Builds the pieces a run shares once: SRTP setup, a fresh certificate, the DTLS context made from
 * it and the main loop. It then creates peer connections that all use them. A failing step returns
 * its error before any API exists.
 */
#include "webrtc/api.h"

#include "base/stun_url.h"
#include "webrtc/dtls_transport.h"
#include "webrtc/main_loop.h"
#include "webrtc/peer_connection.h"
#include "webrtc/srtp_session.h"

namespace webrtc {

using trevanik::Error;

trevanik::Result<std::shared_ptr<API>> API::New(Settings settings) {
    if (auto srtp = SrtpSession::Initialize(); !srtp) return srtp.error();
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
    // Every URL of every server is parsed, so one unparsable URL fails the call even after a STUN
    // server was found; the first parsed URL is the one used.
    for (const auto& server : configuration.iceServers) {
        for (const auto& url : server.urls) {
            auto parsed = trevanik::parseStunUrl(url);
            if (!parsed) return Error("unsupported ICE server \"" + url + "\"");
            if (!stun) stun = parsed;
        }
    }
    std::shared_ptr<PeerConnection> pc(new PeerConnection(loop_, settings_, dtls_, stun));
    if (auto s = pc->init(); !s) return s.error();
    return pc;
}

}  // namespace webrtc
