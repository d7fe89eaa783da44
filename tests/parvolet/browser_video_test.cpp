// The picture half of a page's packets with this machine's FFmpeg: which paints count as a new
// picture, and that the snapshot holds the whole of a new one.
#include "parvolet/browser/browser_video.h"

#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ffmpeg_fixture.h"
#include "test_support.h"

namespace parvolet {
namespace {

struct Paint {
    int width = 0;
    int height = 0;
    std::vector<uint8_t> pixels;
};

Paint grey(int width, int height) {
    return {width, height, std::vector<uint8_t>(static_cast<size_t>(width) * height * 4, 0x80)};
}

Paint changed(Paint paint, const std::vector<size_t>& offsets) {
    for (const size_t offset : offsets) paint.pixels[offset] ^= 0xff;
    return paint;
}

Paint inverted(Paint paint) {
    for (uint8_t& byte : paint.pixels) byte ^= 0xff;
    return paint;
}

// A paint that is not the snapshot is encoded at its slot, whatever part of it differs; the same
// paint again, at the next slot, is not (no key frame is due there). A snapshot that kept only
// part of the new paint would differ from its repetition and be encoded again.
TEST(BrowserVideo, APaintIsEncodedOnlyWhenItDiffersFromTheSnapshot) {
    constexpr int width = 128;
    constexpr int height = 96;
    constexpr size_t bytes = static_cast<size_t>(width) * height * 4;  // twelve blocks of 4 KiB
    const Paint first = grey(width, height);
    struct Case {
        std::string name;
        Paint second;
        bool encoded;
    };
    const std::vector<Case> cases = {
        {"the same picture", first, false},
        {"its first byte changed", changed(first, {0}), true},
        {"its last byte changed", changed(first, {bytes - 1}), true},
        {"the bytes on either side of a block's edge", changed(first, {4095, 4096}), true},
        {"a block in the middle and the last one", changed(first, {5 * 4096 + 7, bytes - 5}), true},
        {"every byte", inverted(first), true},
        {"narrower", grey(width - 2, height), true},
        {"odd-sized, cut to even", grey(width - 1, height - 1), true},
    };
    auto context = std::make_shared<FFmpegContext>();
    ASSERT_TRUE(
        test::captureOutput([&] { context->initialize(test::systemFFmpegDir); }).err.empty());
    context->av_log_set_level(AV_LOG_WARNING);  // as a run has it
    HLSConfig config;
    config.width = width;
    config.height = height;
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        const auto log = test::captureOutput([&] {
            AVFormatContext* allocated = nullptr;
            ASSERT_GE(
                context->avformat_alloc_output_context2(&allocated, nullptr, "mpegts", nullptr), 0);
            AVFormatContextPtr description(allocated, AVFormatContextDeleter{context});
            browser::BrowserVideo video(config, context, [] {});
            ASSERT_TRUE(video.setup(description.get(), false));
            AVPacketPtr packet(context->av_packet_alloc(), AVPacketDeleter{context});
            // Whether the slot's picture was encoded (each picture leaves the encoder at once).
            const auto encodeSlot = [&](const Paint& paint, int64_t slot) {
                context->av_packet_unref(packet.get());
                video.onFrame(paint.pixels.data(), paint.width, paint.height);
                EXPECT_TRUE(video.encodeSlot(packet.get(), slot));
                return packet->size > 0;
            };
            EXPECT_TRUE(encodeSlot(first, 0)) << "the first picture";
            EXPECT_EQ(encodeSlot(item.second, 1), item.encoded);
            EXPECT_FALSE(encodeSlot(item.second, 2)) << "the same paint again";
        });
        EXPECT_EQ(log.err, "");
    }
}

}  // namespace
}  // namespace parvolet
