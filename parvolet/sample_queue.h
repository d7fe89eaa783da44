// SampleQueue: collects converted audio so that an encoder with a fixed frame size (AAC: 1024
// samples) gets frames of exactly that size whatever the decoder's frame length is.
#pragma once

#include <cstdint>
#include <vector>

#include "parvolet/ffmpeg_api.h"

namespace parvolet {

class SampleQueue {
  public:
    // Forgets every queued sample and takes the layout of the frames to come.
    void configure(AVSampleFormat format, int channels);
    // Appends the samples of `frame` (format and channels as configured); `pts` is the time of
    // its first sample in samples, used when the queue was empty.
    void push(const AVFrame* frame, int64_t pts);
    int size() const { return queued; }
    // The time of the first queued sample.
    int64_t frontPts() const { return pts; }
    // Moves the first `count` samples into `frame`, whose buffers hold at least that many.
    void pop(AVFrame* frame, int count);

  private:
    bool planar = false;
    int bytesPerSample = 0;
    int channels = 0;
    int queued = 0;
    int64_t pts = 0;
    std::vector<std::vector<uint8_t>> planes;
};

}  // namespace parvolet
