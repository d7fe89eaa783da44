// The sending side of one peer connection, safe to use from writers on any thread: SRTP
// protection and the ICE transport, present only while the connection is up.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <vector>

#include "webrtc/ice_transport.h"
#include "webrtc/srtp_session.h"

namespace webrtc {

class MediaTransport {
  public:
    // From the main loop's thread: the transport is usable once both are set, and unusable
    // again after detach(), which returns when no send is using the ICE transport any more.
    void attachIce(IceTransport* ice);
    void attachSrtp(std::unique_ptr<SrtpSession> outbound);
    void detach();

    // Protects and sends one RTP packet; returns the protected bytes (kept for retransmission),
    // or nothing when the connection is not up.
    std::optional<std::vector<std::uint8_t>> sendRtp(std::vector<std::uint8_t> packet);
    bool sendRtcp(std::vector<std::uint8_t> packet);
    // Sends bytes that were protected before, again.
    bool resend(std::span<const std::uint8_t> protectedPacket);

  private:
    std::mutex mu_;
    IceTransport* ice_ = nullptr;
    std::unique_ptr<SrtpSession> srtp_;
};

}  // namespace webrtc
