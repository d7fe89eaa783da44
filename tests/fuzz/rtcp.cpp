// A datagram a viewer sends on the bundled socket: classified by its first bytes, and when it is
// RTCP, split into packets whose sources and NACK requests are read.
#include <cstddef>
#include <cstdint>
#include <span>

#include "sorvane/pkg/rtcp/rtcp.h"
#include "webrtc/demux.h"
#include "webrtc/rtp.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::span<const std::uint8_t> datagram(data, size);
    const auto kind = webrtc::classify(datagram);
    if (kind == webrtc::PacketClass::Rtp) (void)webrtc::rtp::sequenceOf(datagram);
    // Every datagram, not only the ones classified as RTCP: the parser must hold on its own.
    auto packets = sorvane::rtcp::Unmarshal(datagram);
    if (!packets) return 0;
    for (const auto& packet : packets.value()) {
        (void)webrtc::rtp::rtcp::mediaSsrcs(packet);
        (void)webrtc::rtp::rtcp::nackedSequences(packet);
        (void)packet.IsPictureLossIndication();
        (void)packet.IsFullIntraRequest();
    }
    return 0;
}
