// The VP8 encoder driven from several threads at once, as a peer binding does: reads on one,
// key-frame requests and the close on another.
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <thread>

#include "sorvane/pkg/codec/vpx/encoder.h"
#include "sorvane/pkg/codec/vpx/vpx.h"
#include "tests/codec/pattern_source.h"

namespace {

namespace vpx = sorvane::codec::vpx;
using trevanik::testing::isKeyFrame;
using trevanik::testing::PatternSource;
using namespace std::chrono_literals;

// A key-frame request from another thread while Read waits for its frame is taken after that
// frame; Close from another thread ends the encoder.
TEST(Vp8, ControlFromOtherThreads) {
    PatternSource source(160, 120);
    auto slow = sorvane::io::video::MakeReader([&] {
        std::this_thread::sleep_for(5ms);
        return sorvane::io::video::ReadResult{source.next(), sorvane::io::noopRelease, {}};
    });
    auto params = vpx::NewVP8Params();
    ASSERT_TRUE(params.ok());
    params->BitRate = 200000;
    sorvane::prop::Media media;
    media.Width = 160;
    media.Height = 120;
    auto built =
        vpx::Encoder::New(slow, media, *params, [] { return std::chrono::steady_clock::now(); });
    ASSERT_TRUE(built.ok());
    auto e = *built;
    std::atomic<bool> stop{false};
    std::atomic<int> keys{0}, frames{0};
    std::thread reader([&] {
        while (!stop) {
            auto out = e->Read();
            if (!out.err.ok()) return;
            ++frames;
            if (isKeyFrame(out.data)) ++keys;
        }
    });
    for (int i = 0; i < 5; ++i) {
        EXPECT_TRUE(e->ForceKeyFrame().ok());
        std::this_thread::sleep_for(20ms);
    }
    stop = true;
    EXPECT_TRUE(e->Close().ok());
    reader.join();
    EXPECT_GE(keys.load(), 2);
    EXPECT_GT(frames.load(), keys.load());
}

}  // namespace
