#include "parvolet/input_factory.h"

#include <gtest/gtest.h>

#include "test_support.h"

namespace parvolet {
namespace {

TEST(InputFactory, TypesFollowTheLowerCasedSchemeAtTheStart) {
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

TEST(InputFactory, WebPagesAreRefusedClearlyWithoutABrowserEngine) {
    std::unique_ptr<StreamInput> input;
    const auto captured =
        test::captureOutput([&] { input = createInput("https://example.com", {}, nullptr); });
    EXPECT_EQ(input, nullptr);
    EXPECT_NE(captured.out.find("Detected input type: browser"), std::string::npos);
    EXPECT_NE(captured.err.find("[ERROR] Web page sources need the browser engine, which this "
                                "build lacks: https://example.com"),
              std::string::npos);
}

TEST(InputFactory, FilesAndStreamsBecomeFFmpegInputs) {
    for (const std::string uri : {"in.mp4", "srt://127.0.0.1:9", "rtmp://127.0.0.1/a/b"}) {
        std::unique_ptr<StreamInput> input;
        test::captureOutput([&] { input = createInput(uri, {}, nullptr); });
        ASSERT_NE(input, nullptr);
        EXPECT_EQ(input->getTypeName(), detectInputType(uri));
        EXPECT_EQ(input->isLive(), detectInputType(uri) != "file");
        EXPECT_FALSE(input->isProgrammatic());
        EXPECT_EQ(input->getVideoStreamIndex(), -1);
    }
}

}  // namespace
}  // namespace parvolet
