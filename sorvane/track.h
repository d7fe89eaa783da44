// Live capture tracks: the output of one opened capture device, read through a broadcaster so
// that any number of consumers (peer bindings, property detection, health checks) share its
// frames, and bindable to any number of peers at once (see local_track.h).
//
// A track is live until the first error is reported to it (a failed device read, a failed
// encoder read, a failed write to a peer); from then on it has ended: the ended handler has run
// (once in the track's life), every later Bind fails with the stored error, and existing
// bindings run until their own reads or writes fail or they are unbound. Close closes the device,
// after which the reads fail and the track ends.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <span>
#include <string>
#include <vector>

#include "sorvane/codec_selector.h"
#include "sorvane/local_track.h"
#include "sorvane/pkg/codec/codec.h"
#include "sorvane/pkg/io/audio/broadcaster.h"
#include "sorvane/pkg/io/video/broadcaster.h"
#include "sorvane/pkg/rtp/rtp.h"

namespace sorvane {

enum class MediaDeviceType { VideoInput = 1, AudioInput = 2 };

// What a track reads from and closes; for a driver track, the registry's driver.
class Source {
  public:
    virtual ~Source() = default;
    virtual std::string ID() const = 0;
    virtual Status Close() = 0;
};

using SourcePtr = std::shared_ptr<Source>;

// One encoded unit: its bytes and how far the RTP timestamp advances after it.
struct EncodedBuffer {
    std::vector<std::uint8_t> Data;
    std::uint32_t Samples = 0;
};

class EncodedReadCloser {
  public:
    virtual ~EncodedReadCloser() = default;
    virtual Status Close() = 0;
    virtual codec::EncoderControllerPtr Controller() = 0;
    virtual io::ReadResult<EncodedBuffer> Read() = 0;
};

class RTPReadCloser {
  public:
    virtual ~RTPReadCloser() = default;
    virtual Status Close() = 0;
    virtual codec::EncoderControllerPtr Controller() = 0;
    // The RTP packets of the next encoded unit (none for an empty unit).
    virtual io::ReadResult<std::vector<rtp::Packet>> Read() = 0;
};

// The encoded units as one byte stream.
class EncodedIOReadCloser {
  public:
    virtual ~EncodedIOReadCloser() = default;
    virtual Result<std::size_t> Read(std::span<std::uint8_t> buffer) = 0;
    virtual Status Close() = 0;
    virtual codec::EncoderControllerPtr Controller() = 0;
};

using EncodedReadCloserPtr = std::shared_ptr<EncodedReadCloser>;
using RTPReadCloserPtr = std::shared_ptr<RTPReadCloser>;
using EncodedIOReadCloserPtr = std::shared_ptr<EncodedIOReadCloser>;

using EndedHandler = std::function<void(const Error&)>;

class Track : public LocalTrack {
  public:
    // Closes the source (the device); does not touch the bindings, which end when their reads
    // fail.
    virtual Status Close() = 0;
    // The controller of the most recent successful binding's encoder; empty before the first.
    virtual codec::EncoderControllerPtr EncoderController() = 0;
    // Readers over a fresh encoder for the codec name (a MIME type or its suffix, such as
    // "video/VP8" or "VP8"); each waits for one live frame or chunk to learn the properties.
    virtual Result<EncodedIOReadCloserPtr> NewEncodedIOReader(const std::string& codecName) = 0;
    virtual Result<EncodedReadCloserPtr> NewEncodedReader(const std::string& codecName) = 0;
    // Packets carry the codec's own payload type (96 for VP8, 111 for Opus), start at a random
    // sequence number and a random timestamp, and fit the MTU. A failed read closes the encoder
    // and ends the track.
    virtual Result<RTPReadCloserPtr> NewRTPReader(const std::string& codecName, std::uint32_t ssrc,
                                                  std::uint16_t mtu) = 0;
    // Stores the ended handler (replacing any earlier one); runs it at once on the caller's thread
    // when the track has already ended. The handler runs at most once in the track's life, outside
    // the track's locks, on the thread that reported the error.
    virtual void OnEnded(EndedHandler handler) = 0;
    virtual MediaDeviceType DeviceKind() const = 0;
};

using TrackPtr = std::shared_ptr<Track>;

// The shared core of both track kinds: bindings, ending, readers over a fresh encoder. Tracks
// live in shared_ptrs; binding tasks keep their track alive while they run.
class BaseTrack : public Track, public std::enable_shared_from_this<BaseTrack> {
  public:
    ~BaseTrack() override;

    Result<codec::RTPCodecParameters> Bind(const TrackLocalContext& ctx,
                                           std::stop_token stop = {}) final;
    Status Unbind(const TrackLocalContext& ctx) final;
    std::string ID() const final;
    std::string RID() const final { return ""; }
    std::string StreamID() const final;

    Status Close() final;
    codec::EncoderControllerPtr EncoderController() final;
    Result<EncodedIOReadCloserPtr> NewEncodedIOReader(const std::string& codecName) final;
    Result<EncodedReadCloserPtr> NewEncodedReader(const std::string& codecName) final;
    Result<RTPReadCloserPtr> NewRTPReader(const std::string& codecName, std::uint32_t ssrc,
                                          std::uint16_t mtu) final;
    void OnEnded(EndedHandler handler) final;

  protected:
    BaseTrack(SourcePtr source, CodecSelectorPtr selector);

    // An encoder for the codec over a new reader of the track, with the RTP clock for it. A stop
    // requested on `stop` ends the wait for the frame or chunk that tells the properties.
    struct EncodedReaderChoice {
        EncodedReadCloserPtr reader;
        codec::RTPCodec codec;
    };
    virtual Result<EncodedReaderChoice> newEncodedReader(const std::string& codecName,
                                                         const std::stop_token& stop) = 0;

    // Ends the track with err (the first error stays the reason the handler gets).
    void onError(const Error& err);
    const CodecSelectorPtr& selector() const;

  private:
    struct Core;
    Result<RTPReadCloserPtr> newRTPReader(const std::string& codecName, std::uint32_t ssrc,
                                          std::uint16_t mtu, int payloadType,
                                          const std::stop_token& stop);
    std::unique_ptr<Core> core_;
};

struct VideoKind {
    using ReaderPtr = io::video::ReaderPtr;
    using Broadcaster = io::video::Broadcaster;
    using TransformFunc = io::video::TransformFunc;
    static constexpr RTPCodecType codecType = RTPCodecType::Video;
    static constexpr MediaDeviceType deviceType = MediaDeviceType::VideoInput;
};

struct AudioKind {
    using ReaderPtr = io::audio::ReaderPtr;
    using Broadcaster = io::audio::Broadcaster;
    using TransformFunc = io::audio::TransformFunc;
    static constexpr RTPCodecType codecType = RTPCodecType::Audio;
    static constexpr MediaDeviceType deviceType = MediaDeviceType::AudioInput;
};

template <class K>
class CaptureTrack final : public BaseTrack {
  public:
    using ReaderPtr = typename K::ReaderPtr;
    using TransformFunc = typename K::TransformFunc;

    // Use NewVideoTrackFromReader or NewAudioTrackFromReader.
    struct Token {};
    CaptureTrack(Token, SourcePtr source, CodecSelectorPtr selector);
    void start(ReaderPtr deviceReader);

    RTPCodecType Kind() const override { return K::codecType; }
    MediaDeviceType DeviceKind() const override { return K::deviceType; }

    // A new reader of the track's frames or chunks (see the broadcaster's NewReader).
    ReaderPtr NewReader(bool copy);
    Status ReplaceSource(ReaderPtr source);
    // Applies each transform (an empty one is skipped) to the current source, in order, and
    // installs the result.
    void Transform(const std::vector<TransformFunc>& fns);
    // Whether binding encoders read copies of the frames (false: they share them).
    bool ShouldCopyFrames() const { return shouldCopyFrames_; }
    void SetShouldCopyFrames(bool copy) { shouldCopyFrames_ = copy; }

  protected:
    Result<EncodedReaderChoice> newEncodedReader(const std::string& codecName,
                                                 const std::stop_token& stop) override;

  private:
    std::unique_ptr<typename K::Broadcaster> broadcaster_;
    std::atomic<bool> shouldCopyFrames_{false};
};

extern template class CaptureTrack<VideoKind>;
extern template class CaptureTrack<AudioKind>;
using VideoTrack = CaptureTrack<VideoKind>;
using AudioTrack = CaptureTrack<AudioKind>;

// A track over a device reader. The reader's errors end the track; its release functions are
// not passed on.
std::shared_ptr<VideoTrack> NewVideoTrackFromReader(SourcePtr source, io::video::ReaderPtr reader,
                                                    CodecSelectorPtr selector);
std::shared_ptr<AudioTrack> NewAudioTrackFromReader(SourcePtr source, io::audio::ReaderPtr reader,
                                                    CodecSelectorPtr selector);

}  // namespace sorvane
