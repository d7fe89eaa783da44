/*
 * Checks that detectInputType picks the kind of input from a URI's scheme, and what a freshly made
 * input of each kind reports.
 */
#include "parvolet/input_factory.h"

#include "parvolet/browser/browser_input.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace parvolet {
namespace {

TEST(InputFactory, TypesFollowTheLowerCasedSchemeAtTheStart) {
    // Schemes match regardless of case, and secure variants share the plain type; an unknown
    // scheme, a look-alike such as xsrt, a bare path or a drive letter all fall back to file.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"srt://1.2.3.4:9000", "srt"},     {"RTMP://live/app", "rtmp"},
        {"rtmps://live/app", "rtmp"},      {"ndi://cam", "ndi"},
        {"rtsp://cam/stream", "rtsp"},     {"rtsps://cam/stream", "rtsp"},
        {"udp://239.0.0.1:1234", "udp"},   {"HTTPS://example.com", "browser"},
        {"http://example.com", "browser"}, {"video.mp4", "file"},
        {"/media/x.mkv", "file"},          {"ftp://host/x.mp4", "file"},
        {"xsrt://host", "file"},           {"C:\\media\\x.mp4", "file"},
    };
    for (const auto& [uri, type] : cases) EXPECT_EQ(detectInputType(uri), type) << uri;
}

TEST(InputFactory, WebPagesBecomeBrowserInputs) {
    for (const std::string uri : {"https://example.com", "HTTP://example.com/x"}) {
        std::unique_ptr<StreamInput> input;
        // Output is captured so that the detection message can be checked.
        const auto captured = test::captureOutput([&] { input = createInput(uri, {}, nullptr); });
        ASSERT_NE(input, nullptr);
        EXPECT_NE(captured.out.find("Detected input type: browser"), std::string::npos);
        EXPECT_NE(dynamic_cast<browser::BrowserInput*>(input.get()), nullptr);
        EXPECT_EQ(input->getTypeName(), "Browser");  // no back end before it is opened
        EXPECT_TRUE(input->isLive());
        EXPECT_TRUE(input->isProgrammatic());
        EXPECT_EQ(input->getFormatContext(), nullptr);
        EXPECT_EQ(input->getAudioStreamIndex(), -1);
    }
}

TEST(InputFactory, FilesAndStreamsBecomeFFmpegInputs) {
    for (const std::string uri : {"in.mp4", "srt://127.0.0.1:9", "rtmp://127.0.0.1/a/b"}) {
        std::unique_ptr<StreamInput> input;
        test::captureOutput([&] { input = createInput(uri, {}, nullptr); });
        ASSERT_NE(input, nullptr);
        EXPECT_EQ(input->getTypeName(), detectInputType(uri));
        // Only a file input is not live: srt and rtmp inputs are.
        EXPECT_EQ(input->isLive(), detectInputType(uri) != "file");
        EXPECT_FALSE(input->isProgrammatic());
        // No stream is chosen on a new input, so the index is -1.
        EXPECT_EQ(input->getVideoStreamIndex(), -1);
    }
}

}  // namespace
}  // namespace parvolet
