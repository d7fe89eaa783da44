/*
 * Tests RTP packetizing and RTCP parsing. A Packetizer runs an encoded unit through a payloader
 * into packets within the MTU, stamping each with payload type, SSRC, the next sequence number and
 * the current timestamp, then advances the timestamp by the given tick count. VP8 descriptors,
 * compound RTCP and codec descriptions are checked against fixed inputs.
 */
#include <gtest/gtest.h>

#include "sorvane/pkg/codec/codec.h"
#include "sorvane/pkg/rtcp/rtcp.h"
#include "sorvane/pkg/rtp/packetizer.h"

namespace sorvane {
namespace {

// The i*13 byte pattern has no long runs, so a dropped or misplaced byte after reassembly shows as
// a mismatch.
std::vector<std::uint8_t> unit(std::size_t n) {
    std::vector<std::uint8_t> u(n);
    for (std::size_t i = 0; i < n; ++i) u[i] = static_cast<std::uint8_t>(i * 13);
    return u;
}

TEST(Packetizer, VP8UnitsFitTheMTUAndDepacketizeBack) {
    struct Case {
        std::size_t size;
        std::size_t packets;
    };
    // 1187 frame bytes fit one packet of MTU 1200 (12 header + 1 descriptor).
    for (auto c : {Case{1, 1}, Case{1187, 1}, Case{1188, 2}, Case{3000, 3}, Case{10000, 9}}) {
        // A new packetizer per case starts at sequence 65534 and timestamp 0xfffffff0, so both
        // counters wrap. For example, 10000 bytes need ceil(10000/1187) = 9 packets numbered
        // 65534, 65535, then 0 to 6, and the timestamp ends at 2984.
        rtp::Packetizer p(1200, 96, 0x1234, std::make_shared<rtp::VP8Payloader>(),
                          rtp::NewFixedSequencer(65534), 90000);
        p.SetTimestamp(0xfffffff0u);
        auto u = unit(c.size);
        auto packets = p.Packetize(u, 3000);
        ASSERT_EQ(packets.size(), c.packets) << c.size;
        std::vector<std::uint8_t> back;
        for (std::size_t i = 0; i < packets.size(); ++i) {
            auto wire = packets[i].Marshal();
            EXPECT_LE(wire.size(), 1200u);
            auto parsed = rtp::Packet::Unmarshal(wire);
            ASSERT_TRUE(parsed);
            const auto& h = parsed->header;
            EXPECT_EQ(h.PayloadType, 96);
            EXPECT_EQ(h.SSRC, 0x1234u);
            EXPECT_EQ(h.Timestamp, 0xfffffff0u);
            EXPECT_EQ(h.SequenceNumber, static_cast<std::uint16_t>(65534 + i));  // wraps
            // Only the last packet carries the marker and only the first the start-of-partition
            // flag.
            EXPECT_EQ(h.Marker, i + 1 == packets.size());
            auto vp8 = rtp::VP8Payload::Unmarshal(parsed->Payload);
            ASSERT_TRUE(vp8);
            EXPECT_EQ(vp8->StartOfPartition, i == 0);
            back.insert(back.end(), vp8->Data.begin(), vp8->Data.end());
        }
        EXPECT_EQ(back, u) << c.size;
        EXPECT_EQ(p.Timestamp(), 0xfffffff0u + 3000u);  // wraps at 2^32
    }
}

// An empty unit yields no packets and uses no sequence number either: the next packet still gets
// 7.
TEST(Packetizer, EmptyUnitKeepsTheTimestamp) {
    rtp::Packetizer p(1200, 111, 1, std::make_shared<rtp::OpusPayloader>(),
                      rtp::NewFixedSequencer(7), 48000);
    auto before = p.Timestamp();
    EXPECT_TRUE(p.Packetize({}, 960).empty());
    EXPECT_EQ(p.Timestamp(), before);
    auto u = unit(200);
    auto packets = p.Packetize(u, 960);
    ASSERT_EQ(packets.size(), 1u);
    EXPECT_EQ(packets[0].Payload, u);  // one Opus unit per payload
    EXPECT_EQ(packets[0].header.SequenceNumber, 7);
    EXPECT_EQ(packets[0].header.Timestamp, before);
    EXPECT_EQ(p.Timestamp(), before + 960);
}

TEST(Packetizer, RandomStartsStayInRange) {
    for (int i = 0; i < 50; ++i) EXPECT_LT(rtp::NewRandomSequencer()->NextSequenceNumber(), 32767);
}

TEST(VP8Payload, ParsesExtendedDescriptors) {
    // X=1, S=1; extension I=1 with a 15-bit picture id, L=1, T=1.
    std::vector<std::uint8_t> p = {0x90, 0xe0, 0x81, 0x23, 0x05, 0x40, 0xaa, 0xbb};
    // Unmarshal must skip every descriptor byte the flags announce, leaving the last two bytes as
    // data; a lone first byte is refused.
    auto v = rtp::VP8Payload::Unmarshal(p);
    ASSERT_TRUE(v);
    EXPECT_TRUE(v->StartOfPartition);
    EXPECT_EQ(v->Data, (std::vector<std::uint8_t>{0xaa, 0xbb}));
    EXPECT_FALSE(rtp::VP8Payload::Unmarshal(std::vector<std::uint8_t>{0x80}));
}

TEST(RTCP, FindsKeyFrameRequestsInCompoundPackets) {
    auto rr = rtcp::MarshalReceiverReport(1);
    auto pli = rtcp::MarshalPictureLossIndication(1, 2);
    auto fir = rtcp::MarshalFullIntraRequest(1, 2, 9);
    std::vector<std::uint8_t> compound = rr;
    compound.insert(compound.end(), pli.begin(), pli.end());
    compound.insert(compound.end(), fir.begin(), fir.end());
    // The three packets joined into one datagram come back as three, in order, and the receiver
    // report counts as neither request.
    auto packets = rtcp::Unmarshal(compound);
    ASSERT_TRUE(packets) << packets.error().text();
    ASSERT_EQ(packets->size(), 3u);
    EXPECT_FALSE((*packets)[0].IsPictureLossIndication());
    EXPECT_TRUE((*packets)[1].IsPictureLossIndication());
    EXPECT_TRUE((*packets)[2].IsFullIntraRequest());
}

// A length field of one word leaves shortPli 8 bytes, the header and sender SSRC only. badPadding
// sets the padding bit and claims 9 padding bytes in its last byte. Each datagram must fail as a
// whole.
TEST(RTCP, RefusesMalformedDatagrams) {
    auto pli = rtcp::MarshalPictureLossIndication(1, 2);
    auto badVersion = pli;
    badVersion[0] = 0x41;
    std::vector<std::uint8_t> truncated(pli.begin(), pli.end() - 1);
    auto shortPli = pli;
    shortPli[3] = 1;  // says one word: no media SSRC
    shortPli.resize(8);
    auto badPadding = rtcp::MarshalReceiverReport(1);
    badPadding[0] |= 0x20;
    badPadding.back() = 9;
    const std::pair<const char*, std::vector<std::uint8_t>> cases[] = {
        {"empty", {}},
        {"version 1", badVersion},
        {"truncated", truncated},
        {"picture loss without media source", shortPli},
        {"padding longer than the packet", badPadding},
        {"three stray bytes", {0x80, 0xc9, 0x00}},
    };
    for (const auto& [name, bytes] : cases) EXPECT_FALSE(rtcp::Unmarshal(bytes)) << name;
}

// VP8 advertises nack pli and ccm fir feedback under type 96 with no channel count. Opus gets 2
// channels, its fmtp line and type 111, and keeps the latency passed in, while VP8's latency is
// zero.
TEST(RTPCodecs, DescribeVP8AndOpus) {
    auto vp8 = codec::NewRTPVP8Codec(90000);
    EXPECT_EQ(vp8.Parameters,
              (codec::RTPCodecParameters{
                  "video/VP8", 90000, 0, "", {{"nack", "pli"}, {"ccm", "fir"}}, 96}));
    EXPECT_EQ(vp8.Latency.count(), 0);
    auto opus = codec::NewRTPOpusCodec(48000, std::chrono::milliseconds(20));
    EXPECT_EQ(opus.Parameters, (codec::RTPCodecParameters{
                                   "audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}, 111}));
    EXPECT_EQ(opus.Latency, std::chrono::milliseconds(20));
}

}  // namespace
}  // namespace sorvane
