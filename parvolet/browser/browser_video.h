// BrowserVideo: the picture half of a page's packets. It keeps the page's latest picture, takes
// it on the slots of the frame rate that the caller names, fits it into the configured frame and
// encodes it as H.264.
#pragma once

#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <vector>

#include "parvolet/ffmpeg_context.h"
#include "parvolet/hls_config.h"

namespace parvolet::browser {

class BrowserVideo {
  public:
    // `deliverPicture` asks the engine for the newest picture it holds (into onFrame), just
    // before a picture is needed.
    BrowserVideo(const HLSConfig& config, std::shared_ptr<FFmpegContext> context,
                 std::function<void()> deliverPicture);
    BrowserVideo(const BrowserVideo&) = delete;
    BrowserVideo& operator=(const BrowserVideo&) = delete;

    // Makes the H.264 encoder, its frame and a scaler for pictures of the configured size, and
    // describes the encoder in a new stream of `description` (after a rebuild, `recreate`, in
    // the stream it had); false after an ERROR line.
    bool setup(AVFormatContext* description, bool recreate);
    // Frees the encoder with what it still holds (of a part that has ended); false when there
    // was none.
    bool discardEncoder();
    // The slots count from 0 again, for the encoder of the next part.
    void restart();
    void close();

    // Keeps the paint as the snapshot (the frame callback).
    void onFrame(const uint8_t* bgra, int width, int height);
    // A picture of the page has been painted.
    bool pictureReceived() const { return pictureWasReceived; }
    // A picture is at hand to encode; when none is yet, the engine is asked for one first.
    bool pictureAvailable();

    // Encodes the picture of `slot` unless the picture has not changed since the last one
    // encoded and no key frame is due; slots before it are left to the picture before. The
    // closing slot's picture is always encoded, never as a key frame (which would begin a
    // segment of its own). False after an ERROR line.
    bool encodeSlot(AVPacket* packet, int64_t slot, bool closing = false);
    // Ends the picture at `endSlot`, encoded unless it is already, and appends the packets the
    // encoder still holds; false after an ERROR line.
    bool finish(int64_t endSlot, std::deque<AVPacketPtr>& packets);

    // The next slot (its time stamp) and the last one encoded (-1: none yet).
    int64_t nextSlot() const { return nextSlotNumber; }
    int64_t lastEncodedSlot() const { return lastEncodedSlotNumber; }
    bool firstFrameEncoded() const { return firstEncoded; }
    int32_t streamIndex() const { return videoStreamIndex; }

  private:
    // Takes the paint into the snapshot; false when the snapshot holds it already.
    bool keepPaint(const uint8_t* bgra, int width, int height);
    bool convertFrame(const uint8_t* bgra, int width, int height, int stride, AVFrame* target);
    // A scaler from pictures of this size into the configured frame (fitted, not stretched).
    bool makeScaler(int width, int height);
    bool encodeFrame(AVFrame* picture, AVPacket* packet);

    std::shared_ptr<FFmpegContext> context;
    HLSConfig config;
    std::function<void()> deliverPicture;
    AVCodecContextPtr encoder;
    AVFramePtr frame;
    SwsContextPtr scaler;
    // The source size the scaler was made for.
    int32_t scalerWidth = 0;
    int32_t scalerHeight = 0;
    int32_t videoStreamIndex = 0;
    // The latest paint, whole: rows of `snapshotStride` bytes, of which the even size is used.
    std::vector<uint8_t> snapshot;
    int32_t snapshotWidth = 0;
    int32_t snapshotHeight = 0;
    int32_t snapshotStride = 0;
    // The snapshot differs from the one last taken for encoding.
    bool snapshotChanged = false;
    bool pictureWasReceived = false;
    // `frame` still holds the snapshot converted, at this size.
    bool frameHoldsSnapshot = false;
    int32_t convertedWidth = 0;
    int32_t convertedHeight = 0;
    int64_t nextSlotNumber = 0;
    int64_t lastEncodedSlotNumber = -1;
    bool firstEncoded = false;
};

}  // namespace parvolet::browser
