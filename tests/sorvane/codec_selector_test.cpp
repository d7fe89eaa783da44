/*
 * Tests the codec selector built from fake video and audio encoder builders. A requested name
 * matches a builder's MIME type with or without the "video/" prefix and whatever its case. When
 * nothing can be chosen, the error text holds one "mime: reason" entry for each builder tried,
 * with blank lines between entries. Populate reports video codecs before audio ones, whatever
 * order the options were given in.
 */
#include "sorvane/codec_selector.h"

#include <gtest/gtest.h>

#include "tests/support/fake_capture/fake_devices.h"
#include "tests/support/fake_capture/fake_encoders.h"

namespace sorvane {
namespace {

using fake_capture::FakeAudioEncoderBuilder;
using fake_capture::FakeVideoEncoderBuilder;

// An endless source of 16x16 frames; it never reaches end of stream.
io::video::ReaderPtr frames() {
    return io::video::MakeReader([] {
        return io::video::ReadResult{fake_capture::MakeFrame(16, 16, 1), io::noopRelease, {}};
    });
}

TEST(CodecSelector, ChoosesByNameIgnoringCase) {
    auto h264 = std::make_shared<FakeVideoEncoderBuilder>("video/H264");
    auto vp8 = std::make_shared<FakeVideoEncoderBuilder>("video/VP8");
    auto selector =
        NewCodecSelector({WithVideoEncoders({h264, vp8}),
                          WithAudioEncoders({std::make_shared<FakeAudioEncoderBuilder>()})});
    // All three spellings must pick VP8 with payload type 96, and each choice builds one encoder.
    for (const char* name : {"video/VP8", "VP8", "VIDEO/vp8"}) {
        auto got = selector->selectVideoCodecByNames(frames(), {}, {name});
        ASSERT_TRUE(got) << name;
        EXPECT_EQ(got->second.Parameters.MimeType, "video/VP8") << name;
        EXPECT_EQ(got->second.Parameters.PayloadType, 96) << name;
    }
    // Three builds of the VP8 builder and none of the H264 builder show that a builder is built
    // only when its name matches.
    EXPECT_EQ(vp8->Builds(), 3);
    EXPECT_EQ(h264->Builds(), 0);
}

TEST(CodecSelector, ReasonsNameEveryBuilderLookedAt) {
    auto vp8 = std::make_shared<FakeVideoEncoderBuilder>("video/VP8");
    auto selector = NewCodecSelector({WithVideoEncoders({vp8})});
    auto miss = selector->selectVideoCodecByNames(frames(), {}, {"video/H264"});
    ASSERT_FALSE(miss);
    // A builder that was looked at but did not match still appears in the text, with "<nil>" as
    // its reason.
    EXPECT_EQ(miss.error().text(), "video/VP8: <nil>");

    auto broken = std::make_shared<FakeVideoEncoderBuilder>("video/VP8");
    broken->FailBuilds("vpx_codec_enc_init failed (1)");
    auto other = std::make_shared<FakeVideoEncoderBuilder>("video/AV1");
    selector = NewCodecSelector({WithVideoEncoders({broken, other})});
    // Two names over two builders give four entries, one for each builder under each name, in
    // builder order.
    auto failed = selector->selectVideoCodecByNames(frames(), {}, {"vp8", "av1x"});
    ASSERT_FALSE(failed);
    EXPECT_EQ(failed.error().text(),
              "video/VP8: vpx_codec_enc_init failed (1)\n\n"
              "video/AV1: vpx_codec_enc_init failed (1)\n\n"
              "video/VP8: vpx_codec_enc_init failed (1)\n\n"
              "video/AV1: vpx_codec_enc_init failed (1)");

    // A failed build does not stop the search: the next name is tried.
    selector = NewCodecSelector({WithVideoEncoders({broken, other})});
    // The VP8 build fails for "vp8", and the search goes on to "AV1", which the second builder
    // matches.
    auto second = selector->selectVideoCodecByNames(frames(), {}, {"vp8", "AV1"});
    ASSERT_TRUE(second);
    EXPECT_EQ(second->second.Parameters.MimeType, "video/AV1");
}

// With no builders there is nothing to report, so the error text is empty.
TEST(CodecSelector, EmptySelectorFailsWithEmptyText) {
    auto selector = NewCodecSelector({});
    auto got = selector->selectVideoCodecByNames(frames(), {}, {"video/VP8"});
    ASSERT_FALSE(got);
    EXPECT_EQ(got.error().text(), "");
}

// Audio encoders are given first here, yet video must be registered first; the default fake
// builders give VP8 and opus.
TEST(CodecSelector, PopulatesVideoThenAudio) {
    auto selector =
        NewCodecSelector({WithAudioEncoders({std::make_shared<FakeAudioEncoderBuilder>()}),
                          WithVideoEncoders({std::make_shared<FakeVideoEncoderBuilder>()})});
    std::vector<std::pair<std::string, RTPCodecType>> registered;
    selector->Populate([&](const codec::RTPCodecParameters& p, RTPCodecType t) {
        registered.emplace_back(p.MimeType, t);
    });
    EXPECT_EQ(registered,
              (std::vector<std::pair<std::string, RTPCodecType>>{
                  {"video/VP8", RTPCodecType::Video}, {"audio/opus", RTPCodecType::Audio}}));
}

}  // namespace
}  // namespace sorvane
