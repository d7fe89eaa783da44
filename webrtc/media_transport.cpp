#include "webrtc/media_transport.h"

namespace webrtc {

void MediaTransport::attachIce(IceTransport* ice) {
    std::lock_guard lock(mu_);
    ice_ = ice;
}

void MediaTransport::attachSrtp(std::unique_ptr<SrtpSession> outbound) {
    std::lock_guard lock(mu_);
    srtp_ = std::move(outbound);
}

void MediaTransport::detach() {
    std::lock_guard lock(mu_);
    ice_ = nullptr;
    srtp_.reset();
}

std::optional<std::vector<std::uint8_t>> MediaTransport::sendRtp(std::vector<std::uint8_t> packet) {
    std::lock_guard lock(mu_);
    if (!ice_ || !srtp_ || !srtp_->protectRtp(packet)) return std::nullopt;
    // A packet the socket would not take is lost like one lost on the way; the peer may still
    // ask for it again.
    ice_->send(packet);
    return packet;
}

bool MediaTransport::sendRtcp(std::vector<std::uint8_t> packet) {
    std::lock_guard lock(mu_);
    return ice_ && srtp_ && srtp_->protectRtcp(packet) && ice_->send(packet);
}

bool MediaTransport::resend(std::span<const std::uint8_t> protectedPacket) {
    std::lock_guard lock(mu_);
    return ice_ && srtp_ && ice_->send(protectedPacket);
}

}  // namespace webrtc
