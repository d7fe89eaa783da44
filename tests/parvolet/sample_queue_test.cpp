/*
 * Checks that SampleQueue turns pushed audio frames of any length into popped frames of a chosen
 * length, for both planar and interleaved layouts. Its front time stamp starts at the first push's
 * value and moves on by the samples popped.
 */
#include "parvolet/sample_queue.h"

#include <gtest/gtest.h>

#include <numeric>

namespace parvolet {
namespace {

// A planar float frame of `count` samples per channel whose values count up from `first`.
struct PlanarFrame {
    explicit PlanarFrame(int count, float first) : left(count), right(count) {
        std::iota(left.begin(), left.end(), first);
        // The right channel is offset by 10000 so that a sample taken from the wrong channel shows
        // up.
        std::iota(right.begin(), right.end(), first + 10000.0f);
        pointers[0] = reinterpret_cast<uint8_t*>(left.data());
        pointers[1] = reinterpret_cast<uint8_t*>(right.data());
        // The frame only points at the two vectors, so it is valid only while this PlanarFrame
        // lives.
        frame.extended_data = pointers;
        frame.nb_samples = count;
    }
    std::vector<float> left, right;
    uint8_t* pointers[2] = {};
    AVFrame frame{};
};

TEST(SampleQueue, HandsOutFixedSizeFramesAcrossInputFrames) {
    SampleQueue queue;
    queue.configure(AV_SAMPLE_FMT_FLTP, 2);
    PlanarFrame first(1152, 0.0f);  // an MP3-sized frame
    PlanarFrame second(1152, 1152.0f);
    queue.push(&first.frame, 4800);
    queue.push(&second.frame, 99999);  // ignored: the queue keeps its own running time
    EXPECT_EQ(queue.size(), 2304);

    PlanarFrame out(1024, -1.0f);
    EXPECT_EQ(queue.frontPts(), 4800);
    queue.pop(&out.frame, 1024);
    EXPECT_EQ(out.frame.nb_samples, 1024);
    EXPECT_EQ(out.left[1023], 1023.0f);
    EXPECT_EQ(out.right[0], 10000.0f);
    // The front time stamp moves on by the 1024 samples popped: 4800 + 1024 = 5824.
    EXPECT_EQ(queue.frontPts(), 4800 + 1024);
    queue.pop(&out.frame, 1024);
    EXPECT_EQ(out.left[0], 1024.0f);
    // Samples 1024–1151 come from the first input frame and 1152–2047 from the second; 2304 − 2048
    // leaves 256.
    EXPECT_EQ(out.left[1023], 2047.0f);  // crosses from the first input frame into the second
    EXPECT_EQ(queue.size(), 256);
}

TEST(SampleQueue, PackedSamplesKeepChannelsInterleaved) {
    SampleQueue queue;
    queue.configure(AV_SAMPLE_FMT_S16, 2);
    std::vector<int16_t> samples = {1, -1, 2, -2, 3, -3};
    uint8_t* data[1] = {reinterpret_cast<uint8_t*>(samples.data())};
    AVFrame frame{};
    frame.extended_data = data;
    frame.nb_samples = 3;
    queue.push(&frame, 0);
    // Four int16 values hold two stereo samples, left and right interleaved.
    std::vector<int16_t> out(4);
    uint8_t* outData[1] = {reinterpret_cast<uint8_t*>(out.data())};
    AVFrame outFrame{};
    outFrame.extended_data = outData;
    queue.pop(&outFrame, 2);
    EXPECT_EQ(out, (std::vector<int16_t>{1, -1, 2, -2}));
    // Three samples were pushed and two popped, leaving one.
    EXPECT_EQ(queue.size(), 1);
}

}  // namespace
}  // namespace parvolet
