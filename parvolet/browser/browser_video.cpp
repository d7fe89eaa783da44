// BrowserVideo: the snapshot of the page's picture, its slots, its fitting into the frame and its
// H.264 encoder.
#include "parvolet/browser/browser_video.h"

#include <algorithm>
#include <cstring>
#include <string>
#include <utility>

#include "parvolet/browser/page_encoder.h"
#include "parvolet/console_log.h"

namespace parvolet::browser {

namespace {

// Where a picture goes in the output frame.
struct Placement {
    int x = 0;
    int y = 0;
    int width = 0;
    int height = 0;
};

// A picture of another size than the frame's is scaled as a whole with its shape kept and
// centred (a stretched one would show the page distorted); the rest of the frame stays black.
// Every number is even, as the half-size colour planes need.
Placement fit(int width, int height, int frameWidth, int frameHeight) {
    Placement place{0, 0, frameWidth, frameHeight};
    const int64_t across = static_cast<int64_t>(width) * frameHeight;
    const int64_t down = static_cast<int64_t>(height) * frameWidth;
    if (across > down) {
        place.height = static_cast<int>(std::max<int64_t>(down / width, 2)) & ~1;
    } else if (across < down) {
        place.width = static_cast<int>(std::max<int64_t>(across / height, 2)) & ~1;
    }
    place.x = (frameWidth - place.width) / 2 & ~1;
    place.y = (frameHeight - place.height) / 2 & ~1;
    return place;
}

}  // namespace

BrowserVideo::BrowserVideo(const HLSConfig& config, std::shared_ptr<FFmpegContext> context,
                           std::function<void()> deliverPicture)
    : context(std::move(context)),
      config(config),
      deliverPicture(std::move(deliverPicture)),
      encoder(nullptr, AVCodecContextDeleter{this->context}),
      frame(nullptr, AVFrameDeleter{this->context}),
      scaler(nullptr, SwsContextDeleter{this->context}) {}

bool BrowserVideo::setup(AVFormatContext* description, bool recreate) {
    const AVCodec* codec = context->avcodec_find_encoder(AV_CODEC_ID_H264);
    if (codec == nullptr) {
        ConsoleLog::error("H.264 codec not found");
        return false;
    }
    encoder.reset(context->avcodec_alloc_context3(codec));
    if (!encoder) {
        ConsoleLog::error("Failed to allocate codec context");
        return false;
    }
    encoder->width = config.width;
    encoder->height = config.height;
    encoder->time_base = AVRational{1, config.fps};
    encoder->framerate = AVRational{config.fps, 1};
    encoder->pix_fmt = AV_PIX_FMT_YUV420P;
    encoder->bit_rate = config.videoBitrate;
    encoder->gop_size = config.keyframeInterval;
    encoder->max_b_frames = 0;
    encoder->thread_count = config.pageEncoderThreads;
    context->av_opt_set(encoder->priv_data, "preset", config.pagePreset.c_str(), 0);
    context->av_opt_set(encoder->priv_data, "tune", config.pageTune.c_str(), 0);
    if (context->avcodec_open2(encoder.get(), codec, nullptr) < 0) {
        ConsoleLog::error("Failed to open codec");
        return false;
    }
    if (!describeEncoder(*context, description, encoder.get(), videoStreamIndex, recreate)) {
        ConsoleLog::error("Failed to create video stream");
        return false;
    }
    frameHoldsSnapshot = false;
    frame.reset(context->av_frame_alloc());
    if (!frame) {
        ConsoleLog::error("Failed to allocate YUV frame");
        return false;
    }
    frame->format = AV_PIX_FMT_YUV420P;
    frame->width = config.width;
    frame->height = config.height;
    if (context->av_frame_get_buffer(frame.get(), 32) < 0) {
        ConsoleLog::error("Failed to allocate YUV frame buffer");
        return false;
    }
    scaler.reset(context->sws_getContext(config.width, config.height, AV_PIX_FMT_BGRA, config.width,
                                         config.height, AV_PIX_FMT_YUV420P, SWS_BILINEAR, nullptr,
                                         nullptr, nullptr));
    if (!scaler) {
        ConsoleLog::error("Failed to create swscale context");
        return false;
    }
    scalerWidth = config.width;
    scalerHeight = config.height;
    ConsoleLog::info("Video encoder setup complete");
    ConsoleLog::info("  - Resolution: " + std::to_string(config.width) + "x" +
                     std::to_string(config.height));
    ConsoleLog::info("  - Frame rate: " + std::to_string(config.fps) + " fps");
    ConsoleLog::info("  - Codec: H.264");
    return true;
}

bool BrowserVideo::discardEncoder() {
    return freeEncoder(context, encoder);
}

void BrowserVideo::restart() {
    nextSlotNumber = 0;
    lastEncodedSlotNumber = -1;
    firstEncoded = false;
}

void BrowserVideo::close() {
    encoder.reset();
    scaler.reset();
    frame.reset();
}

bool BrowserVideo::pictureAvailable() {
    if (snapshot.empty()) deliverPicture();
    return !snapshot.empty();
}

bool BrowserVideo::encodeSlot(AVPacket* packet, int64_t slot, bool closing) {
    // The newest picture the engine holds is made only now, when it is going to be used.
    deliverPicture();
    // The picture converted last time is reused while the page shows it.
    const bool unchanged = frameHoldsSnapshot && !snapshotChanged &&
                           snapshotWidth == convertedWidth && snapshotHeight == convertedHeight;
    snapshotChanged = false;
    // Every keyframe interval of slots begins with a key frame, where a segment may begin; the
    // slots between are left to the picture before them while the page shows the same one.
    const int64_t interval = std::max(config.keyframeInterval, 1);
    const bool keyframe = !closing && (lastEncodedSlotNumber < 0 ||
                                       slot / interval != lastEncodedSlotNumber / interval);
    if (slot == 0) {
        ConsoleLog::info("Video started: First video frame generated (frame #0)");
    } else if (const int64_t second = slot / config.fps * config.fps;
               second >= nextSlotNumber && second > 0) {
        ConsoleLog::info("Video frame #" + std::to_string(second) +
                         " generated (1 second of video)");
    }
    nextSlotNumber = slot + 1;
    if (unchanged && !keyframe && !closing) return true;
    if (!unchanged) {
        // Converted straight from the snapshot: the engine paints on this thread, inside
        // deliverPicture and doMessageLoopWork, never while a picture is converted.
        frameHoldsSnapshot = false;
        if (!convertFrame(snapshot.data(), snapshotWidth, snapshotHeight, snapshotStride,
                          frame.get())) {
            ConsoleLog::error("Failed to convert BGRA to YUV");
            return false;
        }
        frameHoldsSnapshot = true;
        convertedWidth = snapshotWidth;
        convertedHeight = snapshotHeight;
    }
    frame->pts = slot;
    frame->pict_type = keyframe  ? AV_PICTURE_TYPE_I
                       : closing ? AV_PICTURE_TYPE_P
                                 : AV_PICTURE_TYPE_NONE;
    if (!encodeFrame(frame.get(), packet)) return false;
    lastEncodedSlotNumber = slot;
    if (!firstEncoded) {
        firstEncoded = true;
        ConsoleLog::info("First real video frame encoded successfully");
    }
    return true;
}

bool BrowserVideo::finish(int64_t endSlot, std::deque<AVPacketPtr>& packets) {
    if (endSlot > lastEncodedSlotNumber) {
        AVPacketPtr packet(context->av_packet_alloc(), AVPacketDeleter{context});
        if (!packet) return true;
        if (!encodeSlot(packet.get(), endSlot, true)) return false;
        if (packet->size > 0) packets.push_back(std::move(packet));
    }
    drainEncoder(context, encoder.get(), videoStreamIndex, packets);
    return true;
}

void BrowserVideo::onFrame(const uint8_t* bgra, int width, int height) {
    if (width <= 0 || height <= 0 || bgra == nullptr) return;
    const int evenWidth = width & ~1;
    const int evenHeight = height & ~1;
    pictureWasReceived = true;
    if (evenWidth != snapshotWidth || evenHeight != snapshotHeight) {
        if (width != evenWidth || height != evenHeight) {
            ConsoleLog::info("Snapshot dimensions: " + std::to_string(width) + "x" +
                             std::to_string(height) + " adjusted to " + std::to_string(evenWidth) +
                             "x" + std::to_string(evenHeight));
        }
        if (evenWidth != config.width || evenHeight != config.height) {
            ConsoleLog::info(std::string(scaler ? "Recreating" : "Creating") + " scaler: " +
                             std::to_string(evenWidth) + "x" + std::to_string(evenHeight) + " -> " +
                             std::to_string(config.width) + "x" + std::to_string(config.height));
            const Placement place = fit(evenWidth, evenHeight, config.width, config.height);
            if (place.width != config.width || place.height != config.height) {
                ConsoleLog::info("Picture fitted unstretched: " + std::to_string(place.width) +
                                 "x" + std::to_string(place.height) + " at " +
                                 std::to_string(place.x) + "," + std::to_string(place.y) +
                                 ", the rest black");
            }
        }
        if (!makeScaler(evenWidth, evenHeight)) {
            ConsoleLog::error("Failed to recreate scaler context");
            return;
        }
        snapshotWidth = evenWidth;
        snapshotHeight = evenHeight;
    }
    // A paint of the same picture again is no change, and is not converted or encoded again.
    if (keepPaint(bgra, width, height)) snapshotChanged = true;
}

bool BrowserVideo::keepPaint(const uint8_t* bgra, int width, int height) {
    // The whole paint is kept; conversion reads its even part through the paint's own stride.
    const size_t size = static_cast<size_t>(width) * height * 4;
    if (snapshot.size() != size || snapshotStride != width * 4) {
        snapshot.assign(bgra, bgra + size);
        snapshotStride = width * 4;
        return true;
    }
    // Compared block by block up to the first difference and copied from there on, so that a
    // changed picture costs one pass over its bytes, not a comparison and then a copy.
    constexpr size_t block = 4096;
    size_t same = 0;
    while (same < size) {
        const size_t length = std::min(block, size - same);
        if (std::memcmp(snapshot.data() + same, bgra + same, length) != 0) break;
        same += length;
    }
    if (same == size) return false;
    std::memcpy(snapshot.data() + same, bgra + same, size - same);
    return true;
}

bool BrowserVideo::convertFrame(const uint8_t* bgra, int width, int height, int stride,
                                AVFrame* target) {
    if (bgra == nullptr || target == nullptr || width <= 0 || height <= 0) return false;
    // The encoders were rebuilt for the configured size while the page paints another.
    if ((!scaler || scalerWidth != width || scalerHeight != height) && !makeScaler(width, height)) {
        return false;
    }
    if (context->av_frame_make_writable(target) < 0) return false;
    const Placement place = fit(width, height, target->width, target->height);
    uint8_t* planes[4] = {target->data[0], target->data[1], target->data[2], nullptr};
    if (place.width != target->width || place.height != target->height) {
        const ptrdiff_t lines[4] = {target->linesize[0], target->linesize[1], target->linesize[2],
                                    0};
        if (context->av_image_fill_black(planes, lines, AV_PIX_FMT_YUV420P, AVCOL_RANGE_MPEG,
                                         target->width, target->height) < 0) {
            return false;
        }
        planes[0] += place.y * target->linesize[0] + place.x;
        for (int plane = 1; plane < 3; ++plane) {
            planes[plane] += place.y / 2 * target->linesize[plane] + place.x / 2;
        }
    }
    const uint8_t* const sourcePlanes[4] = {bgra, nullptr, nullptr, nullptr};
    const int sourceStrides[4] = {stride, 0, 0, 0};
    return context->sws_scale(scaler.get(), sourcePlanes, sourceStrides, 0, height, planes,
                              target->linesize) > 0;
}

bool BrowserVideo::makeScaler(int width, int height) {
    const Placement place = fit(width, height, config.width, config.height);
    scaler.reset(context->sws_getContext(width, height, AV_PIX_FMT_BGRA, place.width, place.height,
                                         AV_PIX_FMT_YUV420P, SWS_FAST_BILINEAR, nullptr, nullptr,
                                         nullptr));
    scalerWidth = scaler ? width : 0;
    scalerHeight = scaler ? height : 0;
    return scaler != nullptr;
}

bool BrowserVideo::encodeFrame(AVFrame* picture, AVPacket* packet) {
    if (!encoder) return false;
    if (context->avcodec_send_frame(encoder.get(), picture) < 0) {
        ConsoleLog::error("Failed to send frame to encoder");
        return false;
    }
    const int result = context->avcodec_receive_packet(encoder.get(), packet);
    if (result == AVERROR(EAGAIN)) return true;
    if (result < 0) {
        ConsoleLog::error("Failed to receive packet from encoder");
        return false;
    }
    packet->duration = 1;
    packet->stream_index = videoStreamIndex;
    return true;
}

}  // namespace parvolet::browser
