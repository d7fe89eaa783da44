/*
 * Tests the audio transforms by feeding them chunks from an in-memory reader and checking the
 * chunks they return. The buffer tests check three things: input of any chunk size is recut into
 * fixed-size output chunks whose samples run on without a gap, a change of channel count or sample
 * type drops the frames held so far, and planar chunks are refused with an error. The channel
 * mixer test checks that a chunk is passed through untouched when its channel count already
 * matches, and is mixed down or up otherwise.
 */
#include <gtest/gtest.h>

#include <deque>

#include "sorvane/pkg/io/audio/transform.h"

namespace sorvane::io::audio {
namespace {

// A reader over a fixed list of chunks; end-of-stream afterwards.
ReaderPtr listReader(std::deque<wave::AudioPtr> chunks) {
    // The deque sits in a shared_ptr captured by the lambda, so it outlives this function and
    // every read pops from the same queue; once it is empty, each further read returns Eof with no
    // data.
    auto q = std::make_shared<std::deque<wave::AudioPtr>>(std::move(chunks));
    return MakeReader([q]() -> ReadResult {
        if (q->empty()) return {nullptr, noopRelease, Eof()};
        auto c = q->front();
        q->pop_front();
        return {c, noopRelease, {}};
    });
}

// A chunk whose sample k (interleaved order) is start + k.
wave::AudioPtr counting(int frames, int channels, int start, bool isFloat = false) {
    // Every output chunk is expected to keep this 48000 rate.
    wave::ChunkInfo info{frames, channels, 48000};
    if (isFloat) {
        auto c = wave::NewFloat32Interleaved(info);
        // With interleaved samples, frame f of channel ch holds start + f * channels + ch.
        for (std::size_t k = 0; k < c->Data.size(); ++k) c->Data[k] = float(start + int(k));
        return c;
    }
    auto c = wave::NewInt16Interleaved(info);
    for (std::size_t k = 0; k < c->Data.size(); ++k) c->Data[k] = std::int16_t(start + int(k));
    return c;
}

// Reads frame 0 of channel 0 as a double whether the chunk holds float or int16 samples; std::get
// throws for any other sample type.
double firstSample(const wave::Audio& a) {
    auto s = a.At(0, 0);
    if (auto f = std::get_if<wave::Float32Sample>(&s)) return f->v;
    return std::get<wave::Int16Sample>(s).v;
}

TEST(Buffer, RecutsToExactlyNFrames) {
    struct Out {
        int frames;
        int channels;
        double first;  // first sample of the output chunk
    };
    struct Case {
        const char* name;
        std::deque<wave::AudioPtr> in;
        std::vector<Out> want;
    };
    // Example "1024 keeps 64": the first output is frames 0-959, and the 64 left over plus 896
    // frames of the next chunk start the second output at 960. The 128 frames still held are not
    // returned. In "odd sizes 333", 999 frames give one output and 39 frames are lost. In "2 ->
    // 1", the 500 stereo frames are dropped, so the output starts at 5000.
    const Case cases[] = {
        {"480 + 480 -> 960", {counting(480, 2, 0), counting(480, 2, 960)}, {{960, 2, 0}}},
        {"1024 keeps 64 for the next",
         {counting(1024, 1, 0), counting(1024, 1, 1024)},
         {{960, 1, 0}, {960, 1, 960}}},
        {"odd sizes 333",
         {counting(333, 1, 0), counting(333, 1, 333), counting(333, 1, 666)},
         {{960, 1, 0}}},
        {"float chunks", {counting(700, 2, 0, true), counting(700, 2, 1400, true)}, {{960, 2, 0}}},
        {"2 -> 1 channels drops the stereo frames",
         {counting(500, 2, 0), counting(960, 1, 5000)},
         {{960, 1, 5000}}},
        {"1 -> 2 channels drops the mono frames",
         {counting(900, 1, 0), counting(960, 2, 7000)},
         {{960, 2, 7000}}},
        {"a layout change drops the held frames",
         {counting(900, 2, 0), counting(960, 2, 100, true)},
         {{960, 2, 100}}},
    };
    for (const auto& c : cases) {
        // Each case gets a fresh 960-frame buffer over a copy of its input chunks.
        auto r = NewBuffer(960)(listReader(c.in));
        for (const auto& w : c.want) {
            auto got = r->Read();
            ASSERT_TRUE(got.err.ok()) << c.name << ": " << sorvane::errorText(got.err);
            EXPECT_EQ(got.data->Info().Len, w.frames) << c.name;
            EXPECT_EQ(got.data->Info().Channels, w.channels) << c.name;
            EXPECT_EQ(got.data->Info().SamplingRate, 48000) << c.name;
            EXPECT_EQ(firstSample(*got.data), w.first) << c.name;
        }
        // Held frames fewer than 960 are not flushed at the end, so the read after the expected
        // outputs must already be Eof.
        EXPECT_TRUE(isEof(r->Read().err)) << c.name;
    }
}

TEST(Buffer, SamplesFollowEachOtherAcrossChunkBoundaries) {
    // Two 3-frame stereo chunks hold samples 0-5 and 6-11, so one 4-frame output must hold 0-7 and
    // join the two chunks.
    auto r = NewBuffer(4)(listReader({counting(3, 2, 0), counting(3, 2, 6)}));
    auto a = r->Read();
    ASSERT_TRUE(a.err.ok());
    // The cast throws std::bad_cast if the output is not int16 interleaved, and the test then
    // fails.
    auto& chunk = dynamic_cast<const wave::Int16Interleaved&>(*a.data);
    EXPECT_EQ(std::vector<std::int16_t>(chunk.Data.begin(), chunk.Data.end()),
              (std::vector<std::int16_t>{0, 1, 2, 3, 4, 5, 6, 7}));
}

TEST(Buffer, RefusesPlanarChunks) {
    auto r = NewBuffer(960)(listReader({wave::NewInt16NonInterleaved({960, 2, 48000})}));
    EXPECT_EQ(sorvane::errorText(r->Read().err), "unsupported audio format");
}

TEST(ChannelMixer, MixesOnlyWhenTheCountDiffers) {
    auto mixer = std::make_shared<wave::mixer::MonoMixer>();
    auto stereo = counting(2, 2, 10);
    auto same = NewChannelMixer(2, mixer)(listReader({stereo}))->Read();
    // The comparison is on pointers, so a matching channel count must not copy the chunk.
    EXPECT_EQ(same.data, stereo);  // the very same chunk

    auto mixed = NewChannelMixer(1, mixer)(listReader({stereo}))->Read();
    ASSERT_TRUE(mixed.err.ok());
    EXPECT_EQ(mixed.data->Info(), (wave::ChunkInfo{2, 1, 48000}));
    // The stereo chunk holds 10, 11, 12 and 13, so the first mono frame comes from 10 and 11.
    EXPECT_EQ(firstSample(*mixed.data), 10);  // mean of 10 and 11, rounded down
    auto up = NewChannelMixer(2, mixer)(listReader({counting(1, 1, -5)}))->Read();
    // A single mono sample of -5 must also appear in channel 1 of the stereo output.
    EXPECT_EQ(std::get<wave::Int16Sample>(up.data->At(0, 1)).v, -5);
}

}  // namespace
}  // namespace sorvane::io::audio
