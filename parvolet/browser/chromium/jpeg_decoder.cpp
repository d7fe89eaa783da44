/*
 * Turns base64 JPEG screencast pictures into tightly packed BGRA bytes through the FFmpeg
 * functions of a shared context. open() must succeed before decodeBase64 is called, since
 * decodeBase64 uses the decoder, frame and packet without checking them. The scaler and its padded
 * output frame are kept between pictures and rebuilt only when the width, height or source pixel
 * format changes.
 */
#include "parvolet/browser/chromium/jpeg_decoder.h"

#include <cstring>
#include <utility>

#include "parvolet/console_log.h"

namespace parvolet::browser::chromium {

// The deleters read this->context, the member just moved into, because the parameter of the same
// name is empty after the move.
JpegDecoder::JpegDecoder(std::shared_ptr<FFmpegContext> context)
    : context(std::move(context)),
      decoder(nullptr, AVCodecContextDeleter{this->context}),
      frame(nullptr, AVFrameDeleter{this->context}),
      converted(nullptr, AVFrameDeleter{this->context}),
      converter(nullptr, SwsContextDeleter{this->context}),
      packet(nullptr, AVPacketDeleter{this->context}) {}

bool JpegDecoder::open() {
    const AVCodec* codec = context->avcodec_find_decoder(AV_CODEC_ID_MJPEG);
    if (codec == nullptr) {
        ConsoleLog::error("JPEG decoder not found");
        return false;
    }
    decoder.reset(context->avcodec_alloc_context3(codec));
    frame.reset(context->av_frame_alloc());
    converted.reset(context->av_frame_alloc());
    packet.reset(context->av_packet_alloc());
    if (!decoder || !frame || !converted || !packet ||
        context->avcodec_open2(decoder.get(), codec, nullptr) < 0) {
        ConsoleLog::error("Failed to open the JPEG decoder");
        return false;
    }
    return true;
}

bool JpegDecoder::decodeBase64(const std::string& base64, std::vector<uint8_t>& bgra, int& width,
                               int& height) {
    // Room for the decoded bytes plus the zeroed padding that FFmpeg's readers may touch.
    jpeg.assign(base64.size() * 3 / 4 + 3 + AV_INPUT_BUFFER_PADDING_SIZE, 0);
    // The whole buffer, padding included, is the limit the base64 decoder may write into; only the
    // returned count is handed to the packet.
    const int size =
        context->av_base64_decode(jpeg.data(), base64.c_str(), static_cast<int>(jpeg.size()));
    if (size <= 0) return false;
    packet->data = jpeg.data();
    packet->size = size;
    const bool sent = context->avcodec_send_packet(decoder.get(), packet.get()) >= 0;
    // The packet borrows the jpeg buffer only for the send, so it is cleared before the next call
    // reassigns that vector.
    packet->data = nullptr;
    packet->size = 0;
    // One packet must give one frame at once; a decoder that wants more input counts as a failed
    // picture.
    if (!sent || context->avcodec_receive_frame(decoder.get(), frame.get()) < 0) return false;
    width = frame->width;
    height = frame->height;
    if (!converter || width != converterWidth || height != converterHeight ||
        frame->format != converterFormat) {
        // JPEG pictures use the full range of values; the scaler takes that as a setting
        // rather than as the old full-range pixel formats.
        AVPixelFormat format = static_cast<AVPixelFormat>(frame->format);
        bool fullRange = frame->color_range == AVCOL_RANGE_JPEG;
        switch (format) {
            case AV_PIX_FMT_YUVJ420P: format = AV_PIX_FMT_YUV420P, fullRange = true; break;
            case AV_PIX_FMT_YUVJ422P: format = AV_PIX_FMT_YUV422P, fullRange = true; break;
            case AV_PIX_FMT_YUVJ444P: format = AV_PIX_FMT_YUV444P, fullRange = true; break;
            case AV_PIX_FMT_YUVJ440P: format = AV_PIX_FMT_YUV440P, fullRange = true; break;
            default: break;
        }
        converter.reset(context->sws_getContext(width, height, format, width, height,
                                                AV_PIX_FMT_BGRA, SWS_POINT, nullptr, nullptr,
                                                nullptr));
        if (converter) {
            const int* coefficients = context->sws_getCoefficients(SWS_CS_DEFAULT);
            // The source range follows fullRange and the output is full range; brightness stays 0,
            // and contrast and saturation are 1 << 16, which is one in 16.16 fixed point.
            context->sws_setColorspaceDetails(converter.get(), coefficients, fullRange ? 1 : 0,
                                              coefficients, 1, 0, 1 << 16, 1 << 16);
        }
        converterWidth = width;
        converterHeight = height;
        converterFormat = frame->format;
        context->av_frame_unref(converted.get());
        converted->format = AV_PIX_FMT_BGRA;
        converted->width = width;
        converted->height = height;
        // Without a buffer the scaler is dropped, so this picture fails and the next call builds
        // both again.
        if (context->av_frame_get_buffer(converted.get(), 0) < 0) converter.reset();
    }
    bool ready = false;
    // The scaler returns the number of rows it wrote, so zero or less means nothing was converted.
    if (converter && context->sws_scale(converter.get(), frame->data, frame->linesize, 0, height,
                                        converted->data, converted->linesize) > 0) {
        // The picture leaves without the padding.
        const size_t row = static_cast<size_t>(width) * 4;
        bgra.resize(row * height);
        for (int y = 0; y < height; ++y) {
            std::memcpy(bgra.data() + row * y, converted->data[0] + converted->linesize[0] * y,
                        row);
        }
        ready = true;
    }
    // The decoded frame is released on every path once decoding succeeds, so the decoder may reuse
    // its buffers for the next picture.
    context->av_frame_unref(frame.get());
    return ready;
}

}  // namespace parvolet::browser::chromium
