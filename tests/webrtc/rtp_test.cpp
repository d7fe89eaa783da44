// RTP packets as written, RTCP as read, and telling apart what arrives on the one socket.
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "base/stun_url.h"
#include "webrtc/demux.h"
#include "webrtc/rtp.h"

namespace webrtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The sequence number is read big-endian from the third and fourth bytes, so 0xff 0xfe gives
// 0xfffe; a buffer too short to hold those bytes yields 0 rather than failing.
TEST(RtpTest, SequenceOfAPacket) {
    EXPECT_EQ(rtp::sequenceOf(Bytes{0x80, 96, 0xff, 0xfe, 1, 2, 3, 4, 5, 6, 7, 8}), 0xfffe);
    EXPECT_EQ(rtp::sequenceOf(Bytes{0x80}), 0);
}

// Receiver report from 0x11 about 0xAA, then PLI, FIR, NACK, REMB about 0xBB.
Bytes compound() {
    // Each header's length field is the packet's size in 32-bit words minus one: 7 gives the
    // 32-byte RR, 2 the 12-byte PLI, 4 the 20-byte FIR, 3 the 16-byte NACK and 5 the 24-byte REMB.
    // A NACK mask bit i marks PID + i + 1 as lost, so 0x8002 adds 102 and 116 to 100.
    return {
        // RR, one block
        0x81,
        201,
        0,
        7,
        0,
        0,
        0,
        0x11,
        0,
        0,
        0,
        0xAA,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        // PLI
        0x81,
        206,
        0,
        2,
        0,
        0,
        0,
        0x11,
        0,
        0,
        0,
        0xBB,
        // FIR: the header's media source is zero, the entry names the target
        0x84,
        206,
        0,
        4,
        0,
        0,
        0,
        0x11,
        0,
        0,
        0,
        0,
        0,
        0,
        0,
        0xBB,
        7,
        0,
        0,
        0,
        // NACK of 100 and 102, 116 (bits 1 and 15)
        0x81,
        205,
        0,
        3,
        0,
        0,
        0,
        0x11,
        0,
        0,
        0,
        0xBB,
        0,
        100,
        0x80,
        0x02,
        // REMB for one SSRC
        0x8f,
        206,
        0,
        5,
        0,
        0,
        0,
        0x11,
        0,
        0,
        0,
        0,
        'R',
        'E',
        'M',
        'B',
        1,
        0,
        0,
        0,
        0,
        0,
        0,
        0xBB,
    };
}

// The RR yields its report block's SSRC 0xAA, not the sender 0x11. FIR and REMB yield the SSRCs
// named in their bodies even though their header media source is zero. The PLI at index 1 carries
// no sequence numbers.
TEST(RtcpTest, WalksACompoundPacket) {
    auto packets = sorvane::rtcp::Unmarshal(compound());
    ASSERT_TRUE(packets) << packets.error().text();
    ASSERT_EQ(packets->size(), 5u);
    std::vector<std::vector<std::uint32_t>> ssrcs;
    for (const auto& p : *packets) ssrcs.push_back(rtp::rtcp::mediaSsrcs(p));
    EXPECT_EQ(ssrcs,
              (std::vector<std::vector<std::uint32_t>>{{0xAA}, {0xBB}, {0xBB}, {0xBB}, {0xBB}}));
    EXPECT_EQ(rtp::rtcp::nackedSequences((*packets)[3]),
              (std::vector<std::uint16_t>{100, 102, 116}));
    EXPECT_TRUE(rtp::rtcp::nackedSequences((*packets)[1]).empty());
}

// The bytes follow the standard sender report layout: SSRC, 64-bit NTP time, then RTP timestamp,
// packet count and octet count. A first byte of 0x80 means no report blocks, and a length of 6
// means 28 bytes.
TEST(RtcpTest, SenderReport) {
    auto sr = rtp::rtcp::senderReport({0x01020304, 0x1122334455667788ULL, 9, 10, 11});
    EXPECT_EQ(sr, (Bytes{0x80, 200,  0, 6, 1, 2, 3, 4, 0x11, 0x22, 0x33, 0x44, 0x55, 0x66,
                         0x77, 0x88, 0, 0, 0, 9, 0, 0, 0,    10,   0,    0,    0,    11}));
    auto packets = sorvane::rtcp::Unmarshal(sr);
    ASSERT_TRUE(packets);
    EXPECT_EQ((*packets)[0].Type, sorvane::rtcp::TypeSenderReport);
}

// STUN, DTLS and RTP/RTCP are told apart by the first byte (0x00, 0x16/0x17, 0x80 and up). Within
// 0x80 and up, the second byte picks RTCP for 200, 201 and 206, and RTP for 96 and for 111 with
// the marker bit set. A first byte of 0x40, an empty buffer and a lone 0x80 without the second
// byte that decides it are all Unknown.
TEST(DemuxTest, ClassifiesByFirstBytes) {
    struct Case {
        Bytes bytes;
        PacketClass want;
    };
    const std::vector<Case> cases = {
        {{0x00, 0x01}, PacketClass::Stun},      {{0x16, 0xfe, 0xfd}, PacketClass::Dtls},
        {{0x17, 0xfe}, PacketClass::Dtls},      {{0x80, 96}, PacketClass::Rtp},
        {{0x80, 0x80 | 111}, PacketClass::Rtp}, {{0x81, 201}, PacketClass::Rtcp},
        {{0x8f, 206}, PacketClass::Rtcp},       {{0x80, 200}, PacketClass::Rtcp},
        {{0x40}, PacketClass::Unknown},         {{}, PacketClass::Unknown},
        {{0x80}, PacketClass::Unknown},
    };
    // The failure message prints the first byte, or -1 for the empty case.
    for (const auto& c : cases)
        EXPECT_EQ(classify(c.bytes), c.want) << int(c.bytes.empty() ? -1 : c.bytes[0]);
}

// A missing port defaults to 3478 and brackets around an IPv6 host are stripped. An empty, zero,
// out-of-range or non-numeric port is refused, and so are any scheme but stun:, a missing scheme
// and a user part.
TEST(StunUrlTest, Forms) {
    using Want = std::optional<std::pair<std::string, int>>;
    const std::vector<std::pair<std::string, Want>> cases = {
        {"stun:stun.example.org", Want({"stun.example.org", 3478})},
        {"stun:10.200.0.2:3479", Want({"10.200.0.2", 3479})},
        {"stun:[fd00::1]:19302", Want({"fd00::1", 19302})},
        {"stun:[fd00::1]", Want({"fd00::1", 3478})},
        {"turn:10.0.0.1", std::nullopt},
        {"stun:", std::nullopt},
        {"stun:host:", std::nullopt},
        {"stun:host:0", std::nullopt},
        {"stun:host:70000", std::nullopt},
        {"stun:host:12ab", std::nullopt},
        {"stun:user@host", std::nullopt},
        {"10.0.0.1:3478", std::nullopt},
    };
    for (const auto& [url, want] : cases) EXPECT_EQ(trevanik::parseStunUrl(url), want) << url;
}

}  // namespace
}  // namespace webrtc
