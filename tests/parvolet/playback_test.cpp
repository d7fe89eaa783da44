// The output plays in a browser: hls.js in headless Chromium, as the web console plays it.
#include <sys/stat.h>

#include <gtest/gtest.h>

#include "media_fixture.h"
#include "test_support.h"

namespace parvolet {
namespace {

// True for any path that stat can reach, file or folder.
bool exists(const std::string& path) {
    struct stat status {};
    return ::stat(path.c_str(), &status) == 0;
}

TEST(Playback, HlsJsPlaysCopiedAndTranscodedOutput) {
    // Both the playwright-core package under the configured node_modules and the system Chromium
    // are needed; without either the test is skipped, not failed.
    if (!exists(PARVOLET_NODE_MODULES "/playwright-core") || !exists("/usr/bin/chromium")) {
        GTEST_SKIP() << "needs Chromium and the npm packages (scripts/setup.sh installs both)";
    }
    test::TempDir media;
    // With -g 15 at 30 frames a second, the H.264 input has a keyframe every half second.
    const std::vector<std::string> inputs = {
        test::makeMedia(media.path(), "h264_aac.mp4", 4, "640x360", 30,
                        {"-c:v", "libx264", "-preset", "ultrafast", "-g", "15"}, {"-c:a", "aac"}),
        test::makeMedia(media.path(), "vp9_opus.mkv", 4, "320x240", 30,
                        {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8"},
                        {"-c:a", "libopus"}),
    };
    for (const auto& input : inputs) {
        SCOPED_TRACE(input);
        test::TempDir out;
        ASSERT_EQ(test::run({PARVOLET_BINARY, input, out.path()}).exitCode, 0);
        const auto played = test::run({"/usr/bin/node", PARVOLET_PLAYBACK_SCRIPT, out.path()});
        EXPECT_EQ(played.exitCode, 0) << played.out << played.err;
        // The playback script's output must start with "playing "; rfind at position 0 tests only
        // that prefix.
        EXPECT_EQ(played.out.rfind("playing ", 0), 0u) << played.out;
    }
}

}  // namespace
}  // namespace parvolet
