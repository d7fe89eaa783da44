// JpegDecoder: the page's screencast pictures (JPEG) to BGRA, through FFmpeg's mjpeg decoder.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "parvolet/ffmpeg_context.h"

namespace parvolet::browser::chromium {

class JpegDecoder {
  public:
    explicit JpegDecoder(std::shared_ptr<FFmpegContext> context);

    // Opens the decoder; false after an ERROR line.
    bool open();
    // Decodes one picture given as base64 text into `bgra` (width x height x 4 bytes, no
    // padding); false when it is not a picture this decoder reads.
    bool decodeBase64(const std::string& base64, std::vector<uint8_t>& bgra, int& width,
                      int& height);

  private:
    std::shared_ptr<FFmpegContext> context;
    AVCodecContextPtr decoder;
    AVFramePtr frame;
    // The converter's output: the converter writes whole blocks of pixels, past the end of a
    // row that is not a multiple of the block, so it gets rows with FFmpeg's padding.
    AVFramePtr converted;
    SwsContextPtr converter;
    // What the converter was made for.
    int converterWidth = 0;
    int converterHeight = 0;
    int converterFormat = -1;
    AVPacketPtr packet;
    std::vector<uint8_t> jpeg;
};

}  // namespace parvolet::browser::chromium
