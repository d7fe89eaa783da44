/*
 * Fake video and audio encoders that stand in for real codecs in capture tests, plus the parsers
 * that read their output back. The video encoder reads one frame per Read and writes a fixed-size
 * unit holding a header (frame number, key flag, width, height), filler bytes that depend on the
 * frame, and its own size at the end; ParseVideoUnit checks every one of these. The audio builder
 * puts a buffer sized to its latency and a channel mixer in front of the reader, and its encoder
 * emits a 12-byte unit per chunk. Each builder records the last props it was given and counts
 * successful builds. The video builder shares a Shared block with all its encoders, so tests can
 * read close and key-frame counts and make ForceKeyFrame fail even on encoders already built.
 */
#include "tests/support/fake_capture/fake_encoders.h"

#include "sorvane/pkg/io/audio/transform.h"
#include "tests/support/fake_capture/fake_devices.h"

namespace fake_capture {

using namespace sorvane;

namespace {

// First byte of every video unit of 16 bytes or more; ParseVideoUnit rejects units that lack it.
constexpr std::uint8_t kVideoMagic = 0xf7;
constexpr std::uint8_t kAudioMagic = 0xa7;

// Writes v big-endian into b[at..at+3] with no bounds check, so the caller must keep at + 4 within
// the vector; 0x01020304 becomes 01 02 03 04.
void put32(std::vector<std::uint8_t>& b, std::size_t at, std::uint32_t v) {
    for (int k = 0; k < 4; ++k)
        b[at + static_cast<std::size_t>(k)] = static_cast<std::uint8_t>(v >> (24 - 8 * k));
}
// Inverse of put32: reads four bytes big-endian, with the same bounds rule.
std::uint32_t get32(const std::vector<std::uint8_t>& b, std::size_t at) {
    std::uint32_t v = 0;
    for (int k = 0; k < 4; ++k) v = v << 8 | b[at + static_cast<std::size_t>(k)];
    return v;
}

// Byte i of the filler of a unit: depends on the frame, so a reassembled unit shows any mix-up.
std::uint8_t filler(std::uint32_t frame, std::size_t i) {
    // Always in 0..250; for frame 3 and byte 14 it gives (98 + 3) % 251 = 101, and consecutive
    // frames differ at every byte.
    return static_cast<std::uint8_t>((i * 7 + frame) % 251);
}

}  // namespace

// Held through shared_ptr by the builder and every encoder it built, so counters stay valid
// whichever is destroyed first; mu guards only failKeyFrames.
struct FakeVideoEncoderBuilder::Shared {
    std::atomic<int> closed{0};
    std::atomic<int> keyFrameRequests{0};
    std::mutex mu;
    std::string failKeyFrames;
};

namespace {

// Must be owned by a shared_ptr, which BuildVideoEncoder ensures, because Controller returns
// shared_from_this().
class FakeVideoEncoder final : public codec::ReadCloser,
                               public codec::KeyFrameController,
                               public std::enable_shared_from_this<FakeVideoEncoder> {
  public:
    FakeVideoEncoder(io::video::ReaderPtr reader, std::size_t unitSize,
                     std::shared_ptr<FakeVideoEncoderBuilder::Shared> shared)
        : reader_(std::move(reader)), unitSize_(unitSize), shared_(std::move(shared)) {}

    io::ReadResult<std::vector<std::uint8_t>> Read() override {
        // Concurrent Reads are serialized, while Close and ForceKeyFrame only touch atomics and
        // never wait on this lock.
        std::lock_guard lock(mu_);  // held while waiting for the frame, like a real encoder
        if (closed_) return {{}, io::noopRelease, Eof()};
        auto r = reader_->Read();
        if (!r.err.ok()) return {{}, io::noopRelease, r.err};
        auto frame = FrameNumber(*r.data);
        auto b = r.data->Bounds();
        // Frame number and bounds are already copied, so the frame is released before the unit is
        // built.
        r.Release();
        // exchange consumes the request, so one ForceKeyFrame marks exactly one unit; a request
        // made before the first Read is absorbed by the first unit, which is key anyway.
        bool key = forceKey_.exchange(false) || first_;
        first_ = false;
        // Zero-filled, so a unitSize below 16 yields that many zero bytes (none for 0), which
        // ParseVideoUnit rejects.
        std::vector<std::uint8_t> unit(unitSize_);
        if (unitSize_ >= 16) {
            unit[0] = kVideoMagic;
            // Layout: byte 0 magic, 1-4 frame, 5 key flag, 6-9 width, 10-13 height, filler, last
            // four bytes the unit size; for 3000 the filler spans 14..2995 and the size sits at
            // 2996..2999.
            put32(unit, 1, frame);
            unit[5] = key ? 1 : 0;
            put32(unit, 6, static_cast<std::uint32_t>(b.Dx()));
            put32(unit, 10, static_cast<std::uint32_t>(b.Dy()));
            put32(unit, unitSize_ - 4, static_cast<std::uint32_t>(unitSize_));
            for (std::size_t i = 14; i + 4 < unitSize_; ++i) unit[i] = filler(frame, i);
        }
        return {std::move(unit), io::noopRelease, {}};
    }

    // The next frame read is a key frame.
    Status ForceKeyFrame() override {
        // Counted before the failure check, so failed calls are counted too; on failure no key
        // frame is scheduled.
        ++shared_->keyFrameRequests;
        {
            std::lock_guard lock(shared_->mu);
            if (!shared_->failKeyFrames.empty()) return Error(shared_->failKeyFrames);
        }
        forceKey_ = true;
        return {};
    }

    Status Close() override {
        // exchange makes Close idempotent, so each encoder adds at most one to the shared count;
        // later Reads return Eof.
        if (!closed_.exchange(true)) ++shared_->closed;
        return {};
    }

    codec::EncoderControllerPtr Controller() override { return shared_from_this(); }

  private:
    io::video::ReaderPtr reader_;
    std::size_t unitSize_;
    std::shared_ptr<FakeVideoEncoderBuilder::Shared> shared_;
    std::mutex mu_;
    std::atomic<bool> closed_{false};
    std::atomic<bool> forceKey_{false};
    bool first_ = true;
};

class FakeAudioEncoder final : public codec::ReadCloser {
  public:
    // chain is the buffer and mixer built by FakeAudioEncoderBuilder.
    explicit FakeAudioEncoder(io::audio::ReaderPtr chain) : chain_(std::move(chain)) {}

    io::ReadResult<std::vector<std::uint8_t>> Read() override {
        // Closed is checked after the read, so a chunk read across a Close is discarded and Eof
        // returned.
        auto r = chain_->Read();  // outside the lock, like the Opus encoder
        if (!r.err.ok()) return {{}, io::noopRelease, r.err};
        if (closed_) return {{}, io::noopRelease, Eof()};
        auto info = r.data->Info();
        // Bytes: 0 magic, 1-4 the chunk number cut to 16 bits, 5-8 Len, 9 channels, 10-11 zero.
        std::vector<std::uint8_t> unit(12);
        unit[0] = kAudioMagic;
        // The cut to uint16 lets ParseAudioUnit's int16 cast restore it: -3 is stored as
        // 0x0000FFFD and read back as -3.
        put32(unit, 1,
              static_cast<std::uint32_t>(static_cast<std::uint16_t>(ChunkNumber(*r.data))));
        put32(unit, 5, static_cast<std::uint32_t>(info.Len));
        unit[9] = static_cast<std::uint8_t>(info.Channels);
        return {std::move(unit), io::noopRelease, {}};
    }
    Status Close() override {
        closed_ = true;
        return {};
    }
    codec::EncoderControllerPtr Controller() override { return controller_; }

  private:
    io::audio::ReaderPtr chain_;
    std::atomic<bool> closed_{false};
    // A plain controller created once, so every Controller call returns the same object.
    codec::EncoderControllerPtr controller_ = std::make_shared<codec::EncoderController>();
};

}  // namespace

// The trailer must equal the unit's own size and every filler byte must match the parsed frame, so
// truncated, padded or mixed-frame units fail; out may already be partly written when false is
// returned.
bool ParseVideoUnit(const std::vector<std::uint8_t>& unit, VideoUnit& out) {
    if (unit.size() < 16 || unit[0] != kVideoMagic || get32(unit, unit.size() - 4) != unit.size()) {
        return false;
    }
    out.frameNumber = get32(unit, 1);
    out.keyFrame = unit[5] == 1;
    out.width = static_cast<int>(get32(unit, 6));
    out.height = static_cast<int>(get32(unit, 10));
    for (std::size_t i = 14; i + 4 < unit.size(); ++i) {
        if (unit[i] != filler(out.frameNumber, i)) return false;
    }
    return true;
}

bool ParseAudioUnit(const std::vector<std::uint8_t>& unit, AudioUnit& out) {
    // Only size and magic are checked; bytes 10-11 are ignored.
    if (unit.size() != 12 || unit[0] != kAudioMagic) return false;
    out.firstSample = static_cast<std::int16_t>(get32(unit, 1));
    out.frames = static_cast<int>(get32(unit, 5));
    out.channels = unit[9];
    return true;
}

FakeVideoEncoderBuilder::FakeVideoEncoderBuilder(std::string mimeType, std::size_t unitSize)
    : mimeType_(std::move(mimeType)), unitSize_(unitSize), shared_(std::make_shared<Shared>()) {}

Result<codec::ReadCloserPtr> FakeVideoEncoderBuilder::BuildVideoEncoder(io::video::ReaderPtr reader,
                                                                        const prop::Media& props) {
    std::lock_guard lock(mu_);
    // Recorded even when the build then fails; builds_ counts successes only.
    lastProps_ = props;
    if (fail_) return Error(failText_);
    ++builds_;
    auto built = std::make_shared<FakeVideoEncoder>(std::move(reader), unitSize_, shared_);
    return codec::ReadCloserPtr(built);
}

codec::RTPCodec FakeVideoEncoderBuilder::RTPCodec() const {
    // VP8's RTP codec at a 90000 clock with only the MIME type replaced.
    auto c = codec::NewRTPVP8Codec(90000);
    c.Parameters.MimeType = mimeType_;
    return c;
}

void FakeVideoEncoderBuilder::FailBuilds(std::string text) {
    std::lock_guard lock(mu_);
    fail_ = true;
    failText_ = std::move(text);
}

prop::Media FakeVideoEncoderBuilder::LastProps() const {
    std::lock_guard lock(mu_);
    return lastProps_;
}

int FakeVideoEncoderBuilder::Closed() const {
    return shared_->closed.load();
}

int FakeVideoEncoderBuilder::KeyFrameRequests() const {
    return shared_->keyFrameRequests.load();
}

// Takes effect at once for encoders already built; an empty text turns the failure off, since
// ForceKeyFrame tests empty().
void FakeVideoEncoderBuilder::FailKeyFrames(std::string text) {
    std::lock_guard lock(shared_->mu);
    shared_->failKeyFrames = std::move(text);
}

FakeAudioEncoderBuilder::FakeAudioEncoderBuilder(std::chrono::nanoseconds latency)
    : latency_(latency) {}

Result<codec::ReadCloserPtr> FakeAudioEncoderBuilder::BuildAudioEncoder(io::audio::ReaderPtr reader,
                                                                        const prop::Media& props) {
    {
        std::lock_guard lock(mu_);
        lastProps_ = props;
    }
    // Props are recorded before this check, but a rejected build is not counted.
    if (props.SampleRate == 0) return Error("fake: sample rate is required");
    ++builds_;
    // Samples per latency period: 20 ms at 48000 Hz gives 20,000,000 × 48000 / 1e9 = 960.
    auto n = static_cast<int>(latency_.count() * props.SampleRate / 1'000'000'000);
    // Reader, then a buffer re-cutting to n samples, then a mixer to props.ChannelCount using a
    // mono mixer.
    auto chain = io::audio::NewChannelMixer(
        static_cast<int>(props.ChannelCount),
        std::make_shared<wave::mixer::MonoMixer>())(io::audio::NewBuffer(n)(std::move(reader)));
    return codec::ReadCloserPtr(std::make_shared<FakeAudioEncoder>(std::move(chain)));
}

codec::RTPCodec FakeAudioEncoderBuilder::RTPCodec() const {
    // Always 48000 Hz whatever sample rate the props carried.
    return codec::NewRTPOpusCodec(48000, latency_);
}

prop::Media FakeAudioEncoderBuilder::LastProps() const {
    std::lock_guard lock(mu_);
    return lastProps_;
}

}  // namespace fake_capture
