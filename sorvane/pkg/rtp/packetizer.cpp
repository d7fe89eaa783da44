/*
 * Turns encoded media units into numbered, timestamped RTP packets and parses VP8 payload
 * descriptors. Packetizer asks its Payloader to split a unit into payloads that fit mtu minus the
 * 12-byte header. It stamps every payload with the next number from the shared Sequencer and the
 * current timestamp, then advances the timestamp. The random generator is per thread and supplies
 * both the starting sequence number and the initial timestamp.
 */
#include "sorvane/pkg/rtp/packetizer.h"

#include <algorithm>
#include <random>

namespace sorvane::rtp {

namespace {

// Sequence numbers and initial timestamps need unpredictability, not secrecy.
std::uint32_t random32() {
    // thread_local gives each thread its own generator, seeded once, so calls need no lock.
    thread_local std::mt19937 gen(std::random_device{}());
    return static_cast<std::uint32_t>(gen());
}

class CountingSequencer final : public Sequencer {
  public:
    explicit CountingSequencer(std::uint16_t first) : next_(first) {}
    // The 16-bit counter wraps from 65535 to 0.
    std::uint16_t NextSequenceNumber() override { return next_++; }

  private:
    std::uint16_t next_;
};

}  // namespace

std::vector<std::vector<std::uint8_t>> VP8Payloader::Payload(
    std::size_t maxSize, std::span<const std::uint8_t> unit) const {
    std::vector<std::vector<std::uint8_t>> out;
    // With maxSize 1 or less there is no room left after the descriptor byte, so no payloads are
    // produced.
    if (unit.empty() || maxSize <= 1) return out;
    std::size_t room = maxSize - 1;
    // Worked example: a 2500-byte unit with maxSize 1188 has room 1187, giving chunks of 1187,
    // 1187 and 126 bytes, each behind its own descriptor byte.
    for (std::size_t at = 0; at < unit.size(); at += room) {
        std::size_t n = std::min(room, unit.size() - at);
        std::vector<std::uint8_t> p;
        p.reserve(n + 1);
        p.push_back(at == 0 ? 0x10 : 0x00);
        p.insert(p.end(), unit.begin() + static_cast<long>(at),
                 unit.begin() + static_cast<long>(at + n));
        out.push_back(std::move(p));
    }
    return out;
}

std::vector<std::vector<std::uint8_t>> OpusPayloader::Payload(
    std::size_t, std::span<const std::uint8_t> unit) const {
    // maxSize is ignored, so a unit larger than maxSize still goes out as one payload.
    if (unit.empty()) return {};
    return {std::vector<std::uint8_t>(unit.begin(), unit.end())};
}

Result<VP8Payload> VP8Payload::Unmarshal(std::span<const std::uint8_t> p) {
    auto shortErr = [] { return Error("vp8 payload too short"); };
    if (p.empty()) return shortErr();
    VP8Payload out;
    out.StartOfPartition = (p[0] & 0x10) != 0;
    out.PartitionIndex = p[0] & 0x07;
    std::size_t at = 1;
    if (p[0] & 0x80) {  // X: extension byte with I, L, T, K
        if (p.size() <= at) return shortErr();
        std::uint8_t x = p[at++];
        if (x & 0x80) {  // I: picture id, 7 or 15 bits
            if (p.size() <= at) return shortErr();
            // The M bit of the first picture-id byte selects the 15-bit form, which takes two
            // bytes.
            at += (p[at] & 0x80) ? 2 : 1;
        }
        if (x & 0x40) ++at;  // L: TL0PICIDX
        if (x & 0x30) ++at;  // T or K: TID/KEYIDX
    }
    // The L and T/K bytes are skipped without their own checks, so this one test catches a
    // descriptor cut short. When at equals the size, Data is empty.
    if (p.size() < at) return shortErr();
    out.Data.assign(p.begin() + static_cast<long>(at), p.end());
    return out;
}

std::shared_ptr<Sequencer> NewRandomSequencer() {
    // The modulo keeps the start between 0 and 32766.
    return std::make_shared<CountingSequencer>(static_cast<std::uint16_t>(random32() % 32767));
}

std::shared_ptr<Sequencer> NewFixedSequencer(std::uint16_t first) {
    return std::make_shared<CountingSequencer>(first);
}

Packetizer::Packetizer(std::uint16_t mtu, std::uint8_t payloadType, std::uint32_t ssrc,
                       std::shared_ptr<const Payloader> payloader,
                       std::shared_ptr<Sequencer> sequencer, std::uint32_t clockRate)
    : mtu_(mtu),
      payloadType_(payloadType),
      ssrc_(ssrc),
      payloader_(std::move(payloader)),
      sequencer_(std::move(sequencer)),
      clockRate_(clockRate),
      timestamp_(random32()) {}

std::vector<Packet> Packetizer::Packetize(std::span<const std::uint8_t> unit,
                                          std::uint32_t samples) {
    std::vector<Packet> packets;
    if (unit.empty()) return packets;
    // 12 is the fixed header with no CSRCs. An mtu of 12 or less gives maxSize 0, which VP8 turns
    // into no packets while Opus still returns one.
    std::size_t maxSize = mtu_ > 12 ? mtu_ - 12u : 0u;
    auto payloads = payloader_->Payload(maxSize, unit);
    packets.reserve(payloads.size());
    for (std::size_t i = 0; i < payloads.size(); ++i) {
        Packet p;
        // Only the last payload of the unit carries the marker.
        p.header.Marker = i + 1 == payloads.size();
        p.header.PayloadType = payloadType_;
        p.header.SequenceNumber = sequencer_->NextSequenceNumber();
        p.header.Timestamp = timestamp_;
        p.header.SSRC = ssrc_;
        p.Payload = std::move(payloads[i]);
        packets.push_back(std::move(p));
    }
    // Unsigned addition wraps at 2^32. The timestamp advances once per non-empty unit, after all
    // its packets were stamped.
    timestamp_ += samples;
    return packets;
}

}  // namespace sorvane::rtp
