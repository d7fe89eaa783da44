/*
 * Records what a track writes and feeds it RTCP through one Shared block, held by shared_ptr in
 * the FakeBinding and in every Writer and Reader it hands out, so those stay usable after the
 * binding goes. Writers marshal each RTP header plus payload into one byte vector and append it to
 * the wire log under the mutex. Tests read that log back with Packets or wait on it. Readers block
 * until an injected RTCP item or End arrives, delivering queued items in order before
 * end-of-stream. Every change notifies the single condition variable that all waits and readers
 * share.
 */
#include "tests/support/fake_capture/fake_binding.h"

#include <algorithm>
#include <cstring>
#include <variant>

namespace fake_capture {

using namespace sorvane;

struct FakeBinding::Shared {
    mutable std::mutex mu;
    mutable std::condition_variable cv;
    // Each written packet as marshalled bytes, in write order.
    std::vector<std::vector<std::uint8_t>> wire;
    // How many written packets carried the marker bit.
    std::size_t units = 0;
    bool failing = false;
    std::string failText;
    // A datagram to return, or, as a string, the text of an error the next read returns.
    std::deque<std::variant<std::vector<std::uint8_t>, std::string>> rtcp;
    bool ended = false;
    int rtcpReads = 0;
};

namespace {

class Writer final : public TrackLocalWriter {
  public:
    explicit Writer(std::shared_ptr<FakeBinding::Shared> s) : s_(std::move(s)) {}
    Result<std::size_t> WriteRTP(const rtp::Header& header,
                                 std::span<const std::uint8_t> payload) override;

  private:
    std::shared_ptr<FakeBinding::Shared> s_;
};

class Reader final : public sorvane::RTCPReader {
  public:
    explicit Reader(std::shared_ptr<FakeBinding::Shared> s) : s_(std::move(s)) {}
    Result<std::size_t> Read(std::span<std::uint8_t> buffer) override;

  private:
    std::shared_ptr<FakeBinding::Shared> s_;
};

}  // namespace

Result<std::size_t> Writer::WriteRTP(const rtp::Header& header,
                                     std::span<const std::uint8_t> payload) {
    auto bytes = header.Marshal();
    bytes.insert(bytes.end(), payload.begin(), payload.end());
    {
        std::lock_guard lock(s_->mu);
        // A failing binding rejects the write before recording it, so neither wire nor units count
        // it.
        if (s_->failing) return Error(s_->failText);
        // A marker ends a unit: three packets with markers off, off, on add one unit.
        if (header.Marker) ++s_->units;
        s_->wire.push_back(bytes);
    }
    // Notifying after the lock is released wakes WaitForPackets and WaitForUnits to recheck their
    // counts.
    s_->cv.notify_all();
    return bytes.size();
}

Result<std::size_t> Reader::Read(std::span<std::uint8_t> buffer) {
    std::unique_lock lock(s_->mu);
    s_->cv.wait(lock, [&] { return !s_->rtcp.empty() || s_->ended; });
    // Counted before choosing the outcome, so data, errors and end-of-stream each add one.
    ++s_->rtcpReads;
    s_->cv.notify_all();
    // Items queued before End are still delivered; end-of-stream comes only once the queue is
    // empty.
    if (s_->rtcp.empty()) return Eof();
    auto item = std::move(s_->rtcp.front());
    s_->rtcp.pop_front();
    if (auto* text = std::get_if<std::string>(&item)) return Error(*text);
    auto& d = std::get<std::vector<std::uint8_t>>(item);
    // A datagram longer than the buffer is cut: 100 bytes into a 64-byte buffer returns 64 and the
    // other 36 are dropped.
    auto n = std::min(d.size(), buffer.size());
    std::memcpy(buffer.data(), d.data(), n);
    return n;
}

FakeBinding::FakeBinding(std::string id, std::vector<codec::RTPCodecParameters> codecs,
                         std::uint32_t ssrc)
    : id_(std::move(id)),
      codecs_(std::move(codecs)),
      ssrc_(ssrc),
      shared_(std::make_shared<Shared>()) {}

FakeBinding::~FakeBinding() {
    // Ending here releases any Reader blocked in Read, which otherwise keeps waiting, since the
    // Shared block outlives the binding.
    End();
}

std::shared_ptr<TrackLocalWriter> FakeBinding::WriteStream() const {
    return std::make_shared<Writer>(shared_);
}

std::shared_ptr<sorvane::RTCPReader> FakeBinding::RTCPReader() const {
    return std::make_shared<Reader>(shared_);
}

std::vector<rtp::Packet> FakeBinding::Packets() const {
    std::vector<std::vector<std::uint8_t>> wire;
    {
        std::lock_guard lock(shared_->mu);
        wire = shared_->wire;
    }
    std::vector<rtp::Packet> out;
    for (const auto& w : wire) out.push_back(rtp::Packet::Unmarshal(w).value());
    return out;
}

bool FakeBinding::WaitForPackets(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(shared_->mu);
    // With a predicate, wait_for returns the predicate's value when the timeout passes, so false
    // means too few packets arrived in time.
    return shared_->cv.wait_for(lock, timeout, [&] { return shared_->wire.size() >= n; });
}

bool FakeBinding::WaitForUnits(std::size_t n, std::chrono::milliseconds timeout) const {
    std::unique_lock lock(shared_->mu);
    return shared_->cv.wait_for(lock, timeout, [&] { return shared_->units >= n; });
}

std::size_t FakeBinding::LargestPacket() const {
    std::lock_guard lock(shared_->mu);
    std::size_t m = 0;
    for (const auto& w : shared_->wire) m = std::max(m, w.size());
    return m;
}

void FakeBinding::FailWrites(std::string text) {
    std::lock_guard lock(shared_->mu);
    shared_->failing = true;
    shared_->failText = std::move(text);
}

void FakeBinding::InjectRTCP(std::vector<std::uint8_t> datagram) {
    {
        std::lock_guard lock(shared_->mu);
        shared_->rtcp.emplace_back(std::move(datagram));
    }
    shared_->cv.notify_all();
}

void FakeBinding::InjectRTCPError(std::string text) {
    {
        std::lock_guard lock(shared_->mu);
        shared_->rtcp.emplace_back(std::move(text));
    }
    shared_->cv.notify_all();
}

void FakeBinding::End() {
    {
        std::lock_guard lock(shared_->mu);
        shared_->ended = true;
    }
    shared_->cv.notify_all();
}

int FakeBinding::RTCPReads() const {
    std::lock_guard lock(shared_->mu);
    return shared_->rtcpReads;
}

codec::RTPCodecParameters VP8Params(std::uint8_t payloadType) {
    return {"video/VP8", 90000, 0, "", {{"nack", "pli"}, {"ccm", "fir"}}, payloadType};
}

codec::RTPCodecParameters OpusParams(std::uint8_t payloadType) {
    return {"audio/opus", 48000, 2, "minptime=10;useinbandfec=1", {}, payloadType};
}

codec::RTPCodecParameters H264Params(std::uint8_t payloadType) {
    return {"video/H264", 90000, 0, "packetization-mode=1", {}, payloadType};
}

}  // namespace fake_capture
