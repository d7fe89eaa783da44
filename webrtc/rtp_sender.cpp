/*
 * Implements a sender that writes a track's RTP through a shared transport, keeps each sent packet
 * in a ring of kHistory slots keyed by sequence number for retransmit, queues incoming RTCP for
 * the track to Read, and builds sender reports from counters updated on each successful send. All
 * mutable state sits under mu_, transport calls are made outside it, and after close writes, reads
 * and reports do nothing.
 */
#include "webrtc/rtp_sender.h"

#include <algorithm>
#include <cstring>

namespace webrtc {

namespace {

// Seconds since 1900 in 32.32 fixed point.
std::uint64_t ntpTime(std::chrono::system_clock::time_point t) {
    // Half a second past a whole second gives 500000000 ns; shifted left 32 and divided by 10^9
    // that yields 0x80000000, half of the 32-bit fraction. The shift cannot overflow because the
    // nanoseconds stay below 2^30.
    constexpr std::uint64_t kEpochOffset = 2208988800ULL;  // 1900 to 1970
    auto since = t.time_since_epoch();
    auto secs = std::chrono::duration_cast<std::chrono::seconds>(since);
    auto frac = std::chrono::duration_cast<std::chrono::nanoseconds>(since - secs);
    std::uint64_t fraction = (static_cast<std::uint64_t>(frac.count()) << 32) / 1000000000ULL;
    return (static_cast<std::uint64_t>(secs.count()) + kEpochOffset) << 32 | fraction;
}

}  // namespace

RtpSender::RtpSender(sorvane::LocalTrackPtr track, std::uint32_t ssrc, std::string id,
                     std::string streamId, std::shared_ptr<MediaTransport> transport)
    : track_(std::move(track)),
      kind_(track_->Kind()),
      ssrc_(ssrc),
      id_(std::move(id)),
      streamId_(std::move(streamId)),
      transport_(std::move(transport)),
      history_(kHistory) {}

std::shared_ptr<sorvane::TrackLocalWriter> RtpSender::WriteStream() const {
    // shared_from_this on a const object gives a pointer to const, so the const is cast away to
    // let the sender serve as its own writer. The sender must already be owned by a shared_ptr.
    return std::const_pointer_cast<RtpSender>(shared_from_this());
}

std::shared_ptr<sorvane::RTCPReader> RtpSender::RTCPReader() const {
    return std::const_pointer_cast<RtpSender>(shared_from_this());
}

std::vector<RTPCodecParameters> RtpSender::CodecParameters() const {
    std::lock_guard lock(mu_);
    return codecs_;
}

void RtpSender::setCodecs(std::vector<RTPCodecParameters> codecs) {
    std::lock_guard lock(mu_);
    codecs_ = std::move(codecs);
}

trevanik::Result<std::size_t> RtpSender::WriteRTP(const sorvane::rtp::Header& header,
                                                  std::span<const std::uint8_t> payload) {
    auto packet = header.Marshal();
    packet.insert(packet.end(), payload.begin(), payload.end());
    std::size_t size = packet.size();
    {
        std::lock_guard lock(mu_);
        if (closed_) return size;
    }
    // The lock is released before sending so a slow transport does not hold up RTCP delivery or
    // reports. Counters and history change only when the send returned a packet.
    auto sent = transport_->sendRtp(std::move(packet));
    if (!sent) return size;
    std::lock_guard lock(mu_);
    ++packets_;
    octets_ += static_cast<std::uint32_t>(payload.size());
    lastTimestamp_ = header.Timestamp;
    lastSent_ = std::chrono::system_clock::now();
    // The clock rate comes from the codec whose payload type matches this packet, with the last
    // match winning. It stays 0 when none matches, so senderReport then adds no advance.
    clockRate_ = 0;
    for (const auto& c : codecs_) {
        if (c.PayloadType == header.PayloadType) clockRate_ = c.ClockRate;
    }
    // Sequence numbers 5 and 517 share slot 5, so each packet overwrites the one sent kHistory
    // numbers earlier.
    history_[header.SequenceNumber % kHistory] = std::move(*sent);
    return size;
}

trevanik::Result<std::size_t> RtpSender::Read(std::span<std::uint8_t> buffer) {
    std::unique_lock lock(mu_);
    rtcpReady_.wait(lock, [&] { return closed_ || !rtcp_.empty(); });
    // close clears the queue, so a woken reader returns Eof even if packets were waiting.
    if (closed_) return sorvane::Eof();
    auto packet = std::move(rtcp_.front());
    rtcp_.pop_front();
    // A packet longer than the buffer is cut to the buffer's size and the rest is lost.
    std::size_t n = std::min(buffer.size(), packet.size());
    std::memcpy(buffer.data(), packet.data(), n);
    return n;
}

void RtpSender::deliverRtcp(std::span<const std::uint8_t> compound) {
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        if (rtcp_.size() == kRtcpQueue) rtcp_.pop_front();
        rtcp_.emplace_back(compound.begin(), compound.end());
    }
    // Notified after the lock is released so the woken reader can take mu_ at once.
    rtcpReady_.notify_one();
}

void RtpSender::retransmit(std::span<const std::uint16_t> sequences) {
    std::vector<std::vector<std::uint8_t>> again;
    {
        std::lock_guard lock(mu_);
        if (closed_) return;
        for (std::uint16_t seq : sequences) {
            const auto& kept = history_[seq % kHistory];
            // The slot may hold a newer packet that replaced the requested one, so the stored
            // sequence must match. Copies are made under the lock and resent after it.
            if (!kept.empty() && rtp::sequenceOf(kept) == seq) again.push_back(kept);
        }
    }
    for (const auto& packet : again) transport_->resend(packet);
}

std::optional<std::vector<std::uint8_t>> RtpSender::senderReport(
    std::chrono::system_clock::time_point now) {
    std::lock_guard lock(mu_);
    if (closed_ || packets_ == reportedPackets_) return std::nullopt;
    reportedPackets_ = packets_;
    // The RTP timestamp is extrapolated from the last send: 0.5 s elapsed at a 90000 Hz clock adds
    // 45000, and a now earlier than the last send adds nothing.
    auto elapsed = std::chrono::duration<double>(now - lastSent_).count();
    auto advance = static_cast<std::uint32_t>(std::max(0.0, elapsed) * clockRate_);
    return rtp::rtcp::senderReport(
        {ssrc_, ntpTime(now), lastTimestamp_ + advance, packets_, octets_});
}

void RtpSender::close() {
    {
        std::lock_guard lock(mu_);
        closed_ = true;
        rtcp_.clear();
        // Every slot becomes an empty packet, releasing the kept copies while the size stays
        // kHistory for the modulo indexing.
        history_.assign(kHistory, {});
    }
    rtcpReady_.notify_all();
}

}  // namespace webrtc
