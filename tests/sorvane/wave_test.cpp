/*
 * Tests the wave package against fixed inputs. Decoders must refuse badly sized blocks, a zero
 * channel count, an unsupported format and a second registration of a known format. They must also
 * turn raw bytes into samples for both byte orders and both layouts. MonoMixer must average a
 * frame down to one channel and copy one channel out to several, single samples must convert
 * between integer and float kinds, and Buffer::StoreCopy must keep a snapshot independent of its
 * source.
 */
#include <gtest/gtest.h>

#include <cstring>

#include "sorvane/pkg/wave/buffer.h"
#include "sorvane/pkg/wave/decoder.h"
#include "sorvane/pkg/wave/mixer/mixer.h"

namespace sorvane::wave {
namespace {

TEST(Decoder, RejectsMalformedBlocks) {
    struct Case {
        const char* name;
        RawFormat format;
        std::size_t bytes;
        int channels;
        std::string want;
    };
    // The expected length is the next whole frame. 3838 bytes of 2-byte samples over 2 channels
    // are 959.5 frames of 4 bytes, so 960 frames or 3840 bytes are wanted. 10 bytes of 4-byte
    // floats over 2 channels are 1.25 frames of 8 bytes, so 16 are wanted.
    const Case cases[] = {
        {"odd length",
         {2, false, true},
         3838,
         2,
         "expected chunk to have a length of 3840, but got 3838"},
        {"float odd length",
         {4, true, false},
         10,
         2,
         "expected chunk to have a length of 16, but got 10"},
        {"no channels", {2, false, true}, 4, 0, "channels has to be greater than 0"},
    };
    for (const auto& c : cases) {
        auto d = NewDecoder(c.format);
        ASSERT_TRUE(d) << c.name;
        std::vector<std::uint8_t> raw(c.bytes);
        auto r = (*d)->Decode(ByteOrder::LittleEndian, raw, c.channels);
        ASSERT_FALSE(r) << c.name;
        EXPECT_EQ(r.error().text(), c.want) << c.name;
    }
}

TEST(Decoder, UnknownFormatAndDoubleRegistration) {
    auto d = NewDecoder(RawFormat(3, false, true));
    ASSERT_FALSE(d);
    EXPECT_EQ(d.error().text(), "Int24Interleaved format is not supported");

    // This builder reports a format equal to the Int16Interleaved one already registered, so
    // registering it is expected to fail on that clash.
    struct Again final : DecoderBuilder {
        std::pair<DecoderPtr, std::shared_ptr<const Format>> NewDecoder() const override {
            return {nullptr, std::make_shared<RawFormat>(2, false, true)};
        }
    };
    EXPECT_EQ(sorvane::errorText(RegisterDecoder(Again())),
              "Int16Interleaved has already been registered");
}

TEST(Decoder, DecodesBothByteOrdersAndLayouts) {
    // Two frames of two channels: samples 1, -2, 300, -400 in little and big endian.
    const std::vector<std::uint8_t> le = {0x01, 0x00, 0xfe, 0xff, 0x2c, 0x01, 0x70, 0xfe};
    const std::vector<std::uint8_t> be = {0x00, 0x01, 0xff, 0xfe, 0x01, 0x2c, 0xfe, 0x70};
    for (auto [bytes, order] :
         {std::pair{le, ByteOrder::LittleEndian}, std::pair{be, ByteOrder::BigEndian}}) {
        auto inter = (*NewDecoder(RawFormat(2, false, true)))->Decode(order, bytes, 2);
        ASSERT_TRUE(inter);
        // ChunkInfo reads as frames, channels and a third field, and the decoder leaves the third
        // field at 0.
        auto& a = dynamic_cast<Int16Interleaved&>(**inter);
        EXPECT_EQ(a.Size, (ChunkInfo{2, 2, 0}));
        EXPECT_EQ(std::vector<std::int16_t>(a.Data.begin(), a.Data.end()),
                  (std::vector<std::int16_t>{1, -2, 300, -400}));
        // Planar: channel 0 holds the first half of the block.
        auto planar = (*NewDecoder(RawFormat(2, false, false)))->Decode(order, bytes, 2);
        ASSERT_TRUE(planar);
        // Planar data is indexed [channel][frame], so channel 0 holds 1 and -2 and channel 1 holds
        // 300 and -400.
        auto& p = dynamic_cast<Int16NonInterleaved&>(**planar);
        EXPECT_EQ(p.Data[0][1], -2);
        EXPECT_EQ(p.Data[1][0], 300);
    }
    float f = 0.25f;
    std::vector<std::uint8_t> fb(4);
    std::memcpy(fb.data(), &f, 4);
    auto fl = (*NewDecoder(RawFormat(4, true, true)))->Decode(ByteOrder::LittleEndian, fb, 1);
    ASSERT_TRUE(fl);
    EXPECT_EQ(std::get<Float32Sample>((*fl)->At(0, 0)).v, 0.25f);
}

TEST(MonoMixer, AveragesOnTheCommonScale) {
    struct Case {
        const char* name;
        std::vector<std::int16_t> frame;
        std::int16_t want;
    };
    // Each expected value is the floor of the mean. (1000 - 3001) / 2 = -1000.5 gives -1001, 1.5
    // gives 1, -1.5 gives -2 rather than -1, and 10 / 3 gives 3.
    const Case cases[] = {
        {"1000 and -3001", {1000, -3001}, -1001},
        {"1 and 2 round down", {1, 2}, 1},
        {"-1 and -2 round toward minus infinity", {-1, -2}, -2},
        {"three channels", {3, 3, 4}, 3},
    };
    mixer::MonoMixer mixer;
    for (const auto& c : cases) {
        auto src = NewInt16Interleaved({1, static_cast<std::int64_t>(c.frame.size()), 48000});
        std::copy(c.frame.begin(), c.frame.end(), src->Data.begin());
        auto dst = NewInt16Interleaved({1, 1, 48000});
        ASSERT_TRUE(mixer.Mix(*dst, *src).ok()) << c.name;
        EXPECT_EQ(dst->Data[0], c.want) << c.name;
    }
    // Float samples, planar, 1 -> 2 channels: each output channel carries the one input.
    auto mono = NewFloat32NonInterleaved({1, 1, 0});
    mono->Data[0][0] = -0.375f;
    auto stereo = NewFloat32NonInterleaved({1, 2, 0});
    ASSERT_TRUE(mixer.Mix(*stereo, *mono).ok());
    EXPECT_EQ(stereo->Data[0][0], -0.375f);
    EXPECT_EQ(stereo->Data[1][0], -0.375f);

    // The output has two frames and the mono source has one, so Mix is expected to fail with the
    // size message.
    auto shorter = NewInt16Interleaved({2, 1, 0});
    EXPECT_EQ(sorvane::errorText(mixer.Mix(*shorter, *mono)), "buffer size mismatch");
}

// The int16 scale sits 65536 times below the Int64Sample scale, since -1001 * 65536 comes back as
// -1001.
TEST(SampleFormat, ConvertsBetweenKinds) {
    EXPECT_EQ(std::get<Int16Sample>(Int16SampleFormat(Int64Sample{int64_t{-1001} * 65536})).v,
              -1001);
    EXPECT_EQ(std::get<Float32Sample>(Float32SampleFormat(Int64Sample{int64_t{1} << 31})).v, 0.5f);
    // Full scale maps onto full scale across the two kinds, never wrapping around.
    EXPECT_EQ(std::get<Int16Sample>(Int16SampleFormat(Float32Sample{1.0f})).v, 32767);
    // -1.0 gives -32767 rather than -32768, so the float-to-int mapping is symmetric, while -32768
    // converts back to exactly -1.0.
    EXPECT_EQ(std::get<Int16Sample>(Int16SampleFormat(Float32Sample{-1.0f})).v, -32767);
    EXPECT_EQ(std::get<Float32Sample>(Float32SampleFormat(Int16Sample{-32768})).v, -1.0f);
}

// The copy must take samples and ChunkInfo at the time of the call. The source changes afterwards,
// yet the copy still reads 0.5 at frame 2, channel 1.
TEST(Buffer, CopiesStayPutWhileTheSourceChanges) {
    Buffer b;
    auto src = NewFloat32NonInterleaved({3, 2, 48000});
    src->Data[1][2] = 0.5f;
    auto copy = b.StoreCopy(*src);
    src->Data[1][2] = -1.0f;
    EXPECT_EQ(copy->Info(), (ChunkInfo{3, 2, 48000}));
    EXPECT_EQ(std::get<Float32Sample>(copy->At(2, 1)).v, 0.5f);
    auto i16 = NewInt16Interleaved({1, 1, 8000});
    i16->Data[0] = 9;
    auto copy2 = b.StoreCopy(*i16);
    EXPECT_EQ(std::get<Int16Sample>(copy2->At(0, 0)).v, 9);
}

}  // namespace
}  // namespace sorvane::wave
