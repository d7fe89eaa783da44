/*
 * Buffers audio samples per plane in byte vectors. configure sets the layout and empties the
 * queue, push appends a frame's bytes, and pop cuts a fixed count of samples from the front while
 * advancing the time of the first queued sample.
 */
#include "parvolet/sample_queue.h"

#include <cstring>

namespace parvolet {

namespace {

int sampleBytes(AVSampleFormat format) {
    switch (format) {
        case AV_SAMPLE_FMT_U8:
        case AV_SAMPLE_FMT_U8P: return 1;
        case AV_SAMPLE_FMT_S16:
        case AV_SAMPLE_FMT_S16P: return 2;
        case AV_SAMPLE_FMT_DBL:
        case AV_SAMPLE_FMT_DBLP:
        case AV_SAMPLE_FMT_S64:
        case AV_SAMPLE_FMT_S64P: return 8;
        // Any other format, such as S32, FLT and their planar forms, is taken as four bytes per
        // sample.
        default: return 4;
    }
}

bool isPlanar(AVSampleFormat format) {
    // This relies on FFmpeg's enum order, where the planar formats U8P to DBLP are contiguous and
    // S64P follows S64.
    return (format >= AV_SAMPLE_FMT_U8P && format <= AV_SAMPLE_FMT_DBLP) ||
           format == AV_SAMPLE_FMT_S64P;
}

}  // namespace

void SampleQueue::configure(AVSampleFormat format, int channelCount) {
    planar = isPlanar(format);
    bytesPerSample = sampleBytes(format);
    channels = channelCount;
    queued = 0;
    pts = 0;
    // Planar audio keeps one vector per channel; interleaved audio keeps all channels in one
    // vector.
    planes.assign(planar ? channels : 1, {});
}

void SampleQueue::push(const AVFrame* frame, int64_t framePts) {
    if (frame->nb_samples <= 0) return;
    // Later frames' own times are ignored, because the queue treats its samples as continuous.
    if (queued == 0) pts = framePts;
    // Example: stereo FLTP with 1024 samples copies 4096 bytes into each of two planes; stereo S16
    // copies 4096 bytes into its single plane.
    const size_t bytes =
        static_cast<size_t>(frame->nb_samples) * bytesPerSample * (planar ? 1 : channels);
    for (size_t plane = 0; plane < planes.size(); ++plane) {
        const uint8_t* data = frame->extended_data[plane];
        planes[plane].insert(planes[plane].end(), data, data + bytes);
    }
    queued += frame->nb_samples;
}

void SampleQueue::pop(AVFrame* frame, int count) {
    // count must not exceed size(). pts moves on by count, so the next front time follows without
    // a gap.
    const size_t bytes = static_cast<size_t>(count) * bytesPerSample * (planar ? 1 : channels);
    for (size_t plane = 0; plane < planes.size(); ++plane) {
        std::memcpy(frame->extended_data[plane], planes[plane].data(), bytes);
        planes[plane].erase(planes[plane].begin(),
                            planes[plane].begin() + static_cast<std::ptrdiff_t>(bytes));
    }
    frame->nb_samples = count;
    queued -= count;
    pts += count;
}

}  // namespace parvolet
