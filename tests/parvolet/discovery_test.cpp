/*
 * Tests FFmpeg discovery on fake directory trees. These are OBS Studio roots (bin/obs plus
 * lib/x86_64-linux-gnu) and standalone folders, with real avformat libraries linked in.
 * detectFFmpeg takes OBS roots first and standalone folders second, and returns an FFmpegLocation.
 * Its log lines on stdout show which searches ran. findObsStudio, hasFFmpegLibraries and
 * listFFmpegLibraries are also tested on their own. A library counts only when its file name
 * carries the major version the program was built against.
 */
#include "parvolet/discovery.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "ffmpeg_fixture.h"
#include "test_support.h"

namespace parvolet {
namespace {

namespace fs = std::filesystem;
using test::captureOutput;

// Creates an OBS Studio root: R/bin/obs and, when asked, its FFmpeg folder with avformat.
std::string makeObsRoot(const std::string& root, bool withFFmpeg) {
    fs::create_directories(root + "/bin");
    test::writeFile(root + "/bin/obs", "#!/bin/sh\n");
    const std::string libs = root + "/lib/x86_64-linux-gnu";
    fs::create_directories(libs);
    // The real library is linked under the built-against file name, so discovery accepts this
    // root.
    if (withFFmpeg) test::linkRealLibrary(libs, "avformat", test::builtName("avformat"));
    return libs;
}

// A usable OBS root means the standalone search never starts. The CEF paths are derived from the
// OBS library folder: libs + "/obs-plugins" and its obs-browser-page.
TEST(Discovery, ObsStudioWinsOverStandaloneFFmpeg) {
    test::TempDir dir;
    const std::string libs = makeObsRoot(dir.file("obs"), true);
    fs::create_directories(dir.file("ffmpeg"));
    test::linkRealLibrary(dir.file("ffmpeg"), "avformat", test::builtName("avformat"));
    FFmpegLocation location;
    const auto captured = captureOutput([&] {
        location = detectFFmpeg({{dir.file("obs")}, {dir.file("ffmpeg")}});
    });
    EXPECT_TRUE(location.found);
    EXPECT_EQ(location.sourceName, "OBS Studio");
    EXPECT_EQ(location.ffmpegLibDir, libs);
    EXPECT_EQ(location.obsExecutablePath, dir.file("obs") + "/bin/obs");
    EXPECT_EQ(location.cefPath, libs + "/obs-plugins");
    EXPECT_EQ(location.cefSubprocessPath, libs + "/obs-plugins/obs-browser-page");
    EXPECT_EQ(captured.out.find("Searching for system FFmpeg"), std::string::npos);
    EXPECT_NE(captured.out.find("FFmpeg libraries found in: " + libs + " (" +
                                test::builtName("avformat") + ")"),
              std::string::npos);
}

// Both roots are reported as found, but the first has no FFmpeg, so the location comes from the
// second.
TEST(Discovery, ObsWithoutFFmpegIsPassedOverForALaterCandidate) {
    test::TempDir dir;
    makeObsRoot(dir.file("first"), false);
    const std::string libs = makeObsRoot(dir.file("second"), true);
    FFmpegLocation location;
    const auto captured = captureOutput([&] {
        location = findObsStudio({dir.file("first"), dir.file("second")});
    });
    EXPECT_TRUE(location.found);
    EXPECT_EQ(location.ffmpegLibDir, libs);
    EXPECT_EQ(test::countLines(captured.out, "OBS Studio found: "), 2);
}

// Standalone folders are tried in order: a plain file, an empty folder, then a folder with the
// libraries. A system FFmpeg has no CEF path.
TEST(Discovery, FallsBackToStandaloneFolderInOrder) {
    test::TempDir dir;
    makeObsRoot(dir.file("obs"), false);
    test::writeFile(dir.file("plainfile"), "");
    fs::create_directories(dir.file("empty"));
    fs::create_directories(dir.file("good"));
    test::linkAllRealLibraries(dir.file("good"));
    FFmpegLocation location;
    const auto captured = captureOutput([&] {
        location = detectFFmpeg(
            {{dir.file("obs")}, {dir.file("plainfile"), dir.file("empty"), dir.file("good")}});
    });
    EXPECT_TRUE(location.found);
    EXPECT_EQ(location.sourceName, "System FFmpeg");
    EXPECT_EQ(location.ffmpegLibDir, dir.file("good"));
    EXPECT_TRUE(location.cefPath.empty());
    const auto out = test::lines(captured.out);
    const std::vector<std::string> expected = {
        "Detecting OBS Studio on Linux...",
        "OBS Studio found: " + dir.file("obs"),
        "OBS Studio not found in the system",
        "OBS Studio not found. Searching for system FFmpeg...",
        "Searching for system FFmpeg installation...",
        "FFmpeg found: " + dir.file("good") + " (" + test::builtName("avformat") + ")",
        "Using FFmpeg from system installation",
    };
    ASSERT_EQ(out.size(), expected.size()) << captured.out;
    // 30 characters are skipped: the 22-character "[date time] " prefix plus the 8-character
    // "[INFO ] ".
    for (size_t i = 0; i < out.size(); ++i) EXPECT_EQ(out[i].substr(30), expected[i]);
}

// Neither candidate exists, so the location stays unfound with an empty source name.
TEST(Discovery, NothingFoundReportsBothSearches) {
    test::TempDir dir;
    FFmpegLocation location;
    const auto captured = captureOutput([&] {
        location = detectFFmpeg({{dir.file("none")}, {dir.file("none2")}});
    });
    EXPECT_FALSE(location.found);
    EXPECT_TRUE(location.sourceName.empty());
    EXPECT_NE(captured.out.find("System FFmpeg not found either"), std::string::npos);
}

TEST(Discovery, OnlyTheBuiltAgainstMajorCounts) {
    test::TempDir dir;
    // A library whose major version is two above the built one is not counted, even though the
    // file exists.
    const std::string other = "libavformat.so." + std::to_string(builtMajor("avformat") + 2);
    test::writeFile(dir.file(other), "not a library");
    EXPECT_FALSE(hasFFmpegLibraries(dir.path()));
    test::linkRealLibrary(dir.path(), "avformat", "libavformat.so");
    test::linkRealLibrary(dir.path(), "avformat", test::builtName("avformat"));
    EXPECT_TRUE(hasFFmpegLibraries(dir.path()));
    const std::vector<std::string> expected = {test::builtName("avformat"), "libavformat.so"};
    // Both the versioned name and the plain .so are listed, in this order.
    EXPECT_EQ(listFFmpegLibraries(dir.path()), expected);
}

// With no arguments the standard candidates are searched. The test expects them to lead to this
// machine's test::systemFFmpegDir.
TEST(Discovery, StandardCandidatesFindThisMachinesFFmpeg) {
    FFmpegLocation location;
    captureOutput([&] { location = detectFFmpeg(); });
    EXPECT_TRUE(location.found);
    EXPECT_EQ(location.ffmpegLibDir, test::systemFFmpegDir);
}

}  // namespace
}  // namespace parvolet
