// The segmenting driver in process: its output set-up, the programmatic loop with a restart
// of the stream, and the facade's order of steps.
#include "parvolet/ffmpeg_wrapper.h"

#include <filesystem>
#include <optional>

#include <gtest/gtest.h>

#include "ffmpeg_fixture.h"
#include "media_fixture.h"
#include "parvolet/ffmpeg_input.h"
#include "parvolet/hls_segmenter.h"
#include "test_support.h"

namespace parvolet {
namespace {

using test::captureOutput;

// The sample media is made once for the whole suite in a static folder, while each test gets a
// fresh `out` folder as its output directory.
class Wrapper : public ::testing::Test {
  protected:
    // The -g 15 option keeps libx264 key frames at most 15 frames apart, so ReplayInput soon finds
    // one to resume from after its restart.
    static void SetUpTestSuite() {
        media = std::make_unique<test::TempDir>();
        sample = test::makeMedia(media->path(), "h264_aac.mp4", 3, "320x240", 30,
                                 {"-c:v", "libx264", "-preset", "ultrafast", "-g", "15"},
                                 {"-c:a", "aac"});
    }
    // Resetting the pointer deletes the media folder once every test of the suite has run.
    static void TearDownTestSuite() { media.reset(); }

    // Only the input and the output folder are set; every other setting keeps HLSConfig's
    // defaults.
    HLSConfig configFor(const std::string& input) const {
        HLSConfig config;
        config.inputUri = input;
        config.outputDir = out.path();
        return config;
    }

    static std::unique_ptr<test::TempDir> media;
    static std::string sample;
    test::TempDir out;
};

std::unique_ptr<test::TempDir> Wrapper::media;
std::string Wrapper::sample;

// Delivers a file's packets as if it had encoded them itself, and restarts its stream once
// (like a reloaded web page) after `resetAfter` packets; with `silent` it never has data.
class ReplayInput : public StreamInput {
  public:
    // `file` is declared before `context`, so it is built from the parameter before that parameter
    // is moved into the member. With the declarations swapped, `file` would receive an empty
    // pointer.
    ReplayInput(std::shared_ptr<FFmpegContext> context, int resetAfter, bool silent)
        : file("file", context, HLSConfig{}),
          context(std::move(context)),
          resetAfter(resetAfter),
          silent(silent) {}

    bool open(const std::string& uri) override { return file.open(uri); }
    // With `silent` set, the read reports success without filling the packet, so the caller never
    // receives data and ends up waiting.
    bool readPacket(AVPacket* packet) override {
        if (silent) return true;
        // `delivered` counts calls, so the reset fires once, on call number resetAfter. With
        // replay(150), the 150th call asks the callback and then skips packets until a video key
        // frame. resetAfter 0 never matches, because the first call already makes the count 1. A
        // callback that refuses makes this read fail.
        if (++delivered == resetAfter) {
            if (resetCallback && !resetCallback()) return false;
            restarting = true;
        }
        // A restarted stream begins at a key frame, as a restarted encoder's would.
        while (context->av_read_frame(file.getFormatContext(), packet) >= 0) {
            const bool key = packet->stream_index == file.getVideoStreamIndex() &&
                             (packet->flags & AV_PKT_FLAG_KEY) != 0;
            if (!restarting || key) {
                restarting = false;
                return true;
            }
            // Each skipped packet is unreferenced so that its buffer is released before the next
            // read.
            context->av_packet_unref(packet);
        }
        // End of file or a read error ends the input.
        return false;
    }
    void close() override { file.close(); }
    AVFormatContext* getFormatContext() override { return file.getFormatContext(); }
    int getVideoStreamIndex() override { return file.getVideoStreamIndex(); }
    int getAudioStreamIndex() override { return file.getAudioStreamIndex(); }
    bool isLive() override { return false; }
    std::string getTypeName() override { return "replay"; }
    // Reporting itself as programmatic sends the segmenter down its PROGRAMMATIC path, which the
    // reset test checks for in the log.
    bool isProgrammatic() const override { return true; }
    // The callback is stored for readPacket to call. Returning true tells the caller it was
    // accepted.
    bool setResetCallback(std::function<bool()> callback) override {
        resetCallback = std::move(callback);
        return true;
    }

  private:
    FFmpegInput file;
    std::shared_ptr<FFmpegContext> context;
    int resetAfter;
    bool silent;
    int delivered = 0;
    bool restarting = false;
    std::function<bool()> resetCallback;
};

// The returned maker ignores the URI and config it receives. The replayed file is the one later
// passed to open().
InputMaker replay(int resetAfter, bool silent = false) {
    return [=](const std::string&, const HLSConfig&, std::shared_ptr<FFmpegContext> context) {
        return std::make_unique<ReplayInput>(std::move(context), resetAfter, silent);
    };
}

TEST_F(Wrapper, OutputStartsWithTheFiveLinePlaylist) {
    FFmpegWrapper wrapper(configFor(sample));
    // An ASSERT inside the lambda leaves only the lambda, so captureOutput still restores the
    // console afterwards.
    const auto captured = captureOutput([&] {
        ASSERT_TRUE(wrapper.initialize(test::systemFFmpegDir));
        ASSERT_TRUE(wrapper.openInput(sample));
        ASSERT_TRUE(wrapper.createOutput());
    });
    // Right after createOutput, the playlist holds just the five header lines and no segments.
    // process() later appends the end tag.
    EXPECT_EQ(test::readFile(out.file("playlist.m3u8")),
              "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n"
              "#EXT-X-PLAYLIST-TYPE:EVENT\n");
    EXPECT_NE(captured.out.find("Preliminary playlist created: " + out.file("playlist.m3u8")),
              std::string::npos);
    captureOutput([&] { EXPECT_TRUE(wrapper.process()); });
    EXPECT_NE(test::readFile(out.file("playlist.m3u8")).find("#EXT-X-ENDLIST"), std::string::npos);
}

TEST_F(Wrapper, OutputFolderThatVanishedBeforeTheOutputIsMadeAgain) {
    FFmpegWrapper wrapper(configFor(sample));
    const auto captured = captureOutput([&] {
        ASSERT_TRUE(wrapper.initialize(test::systemFFmpegDir));
        ASSERT_TRUE(wrapper.openInput(sample));
        // The folder is removed after the input is open, so createOutput has to make it again
        // before writing the playlist.
        std::filesystem::remove_all(out.path());
        ASSERT_TRUE(wrapper.createOutput());
        ASSERT_TRUE(wrapper.process());
    });
    EXPECT_NE(captured.out.find("[INFO ] Creating output directory..."), std::string::npos);
    EXPECT_FALSE(test::playlistSegments(out.file("playlist.m3u8")).empty());
}

TEST_F(Wrapper, StepsRefuseToRunOutOfOrder) {
    FFmpegWrapper wrapper(configFor(sample));
    HLSSegmenter segmenter(configFor(sample));
    // Each call skips its required earlier step: openInput without initialize, process without
    // input and output, and run without initialize. Every refusal is logged to standard error.
    const auto captured = captureOutput([&] {
        EXPECT_FALSE(wrapper.openInput(sample));
        EXPECT_FALSE(wrapper.process());
        EXPECT_FALSE(segmenter.run());
    });
    EXPECT_NE(captured.err.find("[ERROR] FFmpeg not initialized"), std::string::npos);
    EXPECT_NE(captured.err.find("[ERROR] Input or output not initialized"), std::string::npos);
    EXPECT_NE(captured.err.find("[ERROR] Parvolet not initialized"), std::string::npos);
}

TEST_F(Wrapper, RestartedProgrammaticInputStartsANewPart) {
    // The replayed input restarts after 150 packets, so the muxer for part 0 is closed and part 1
    // begins with its own segment names.
    HLSSegmenter segmenter(configFor(sample), replay(150));
    bool initialized = false;
    bool ran = false;
    const auto captured = captureOutput([&] {
        initialized = segmenter.initialize(test::systemFFmpegDir);
        ran = segmenter.run();
    });
    ASSERT_TRUE(initialized) << captured.err;
    EXPECT_TRUE(ran) << captured.err;
    for (const char* line :
         {"Page reload callback configured for browser input",
          "Input is programmatic: Using PROGRAMMATIC mode (generated packets)",
          "Resetting output: Closing and recreating HLS muxer", "Freed output format context",
          "Starting Part 1", "Output muxer reset complete", "HLS generated successfully"}) {
        EXPECT_NE(captured.out.find(line), std::string::npos) << line;
    }
    // Finished segments of the first part stay; the playlist lists only the new part.
    EXPECT_TRUE(std::filesystem::exists(out.file("part0_segment000.ts")));
    const auto segments = test::playlistSegments(out.file("playlist.m3u8"));
    ASSERT_FALSE(segments.empty());
    EXPECT_EQ(segments.front(), "part1_segment000.ts");
    for (const auto& segment : segments) {
        // rfind starting at position 0 can only match at the start, so this checks the "part1_"
        // prefix.
        EXPECT_EQ(segment.rfind("part1_", 0), 0u) << segment;
        EXPECT_TRUE(test::probeReads(out.file(segment))) << segment;
    }
    EXPECT_NE(test::readFile(out.file("playlist.m3u8")).find("#EXT-X-ENDLIST"), std::string::npos);
}

TEST_F(Wrapper, ProgrammaticInputWithoutDataFailsWithoutTrailer) {
    // The silent input never yields a packet, so run fails and the playlist is left without its
    // end tag.
    HLSSegmenter segmenter(configFor(sample), replay(0, true));
    bool ran = true;
    const auto captured = captureOutput([&] {
        ASSERT_TRUE(segmenter.initialize(test::systemFFmpegDir));
        ran = segmenter.run();
    });
    EXPECT_FALSE(ran);
    EXPECT_NE(captured.err.find("[ERROR] No packets received after waiting"), std::string::npos);
    EXPECT_NE(captured.err.find("[ERROR] Failed to process video"), std::string::npos);
    EXPECT_EQ(test::readFile(out.file("playlist.m3u8")).find("#EXT-X-ENDLIST"), std::string::npos);
}

TEST_F(Wrapper, InterruptCallbackStopsTheLoopAndFinishesTheOutput) {
    HLSSegmenter segmenter(configFor(sample));
    bool ran = false;
    const auto captured = captureOutput([&] {
        ASSERT_TRUE(segmenter.initialize(test::systemFFmpegDir));
        // The callback asks to stop at once, so the loop ends before any packet is written. This
        // still counts as a successful run.
        segmenter.setInterruptCallback([] { return true; });
        ran = segmenter.run();
    });
    EXPECT_TRUE(ran);
    EXPECT_NE(captured.out.find("Processing interrupted by user (Ctrl+C)"), std::string::npos);
    EXPECT_NE(captured.out.find("Processed 0 video packets, 0 audio packets total"),
              std::string::npos);
    // Nothing was written, so no (empty) segment is listed; the playlist still ends.
    EXPECT_NE(captured.out.find("No media was written: the playlist ends without entries"),
              std::string::npos);
    EXPECT_EQ(test::readFile(out.file("playlist.m3u8")),
              "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n"
              "#EXT-X-PLAYLIST-TYPE:EVENT\n#EXT-X-ENDLIST\n");
}

// A run that a stop cut short ends its playlist as it stands: whatever it lists stays listed.
TEST_F(Wrapper, AStoppedRunEndsItsPlaylistAsItStands) {
    const std::string preliminary =
        "#EXTM3U\n#EXT-X-VERSION:6\n#EXT-X-TARGETDURATION:2\n#EXT-X-MEDIA-SEQUENCE:0\n"
        "#EXT-X-PLAYLIST-TYPE:EVENT\n";
    // This listing has no final newline. The expected result shows endPlaylist adding one before
    // the end tag.
    const std::string listing = "#EXTM3U\n#EXT-X-TARGETDURATION:1\n#EXTINF:0.500000,\na.ts";
    struct Case {
        std::string name;
        std::optional<std::string> before;  // none: no playlist yet
        std::string after;
    };
    // A playlist that already ends is left byte for byte, CRLF line ends included.
    const std::vector<Case> cases = {
        {"none yet", std::nullopt, preliminary + "#EXT-X-ENDLIST\n"},
        {"the preliminary one", preliminary, preliminary + "#EXT-X-ENDLIST\n"},
        {"one that lists a segment", listing, listing + "\n#EXT-X-ENDLIST\n"},
        {"one that has ended", listing + "\r\n#EXT-X-ENDLIST\r\n",
         listing + "\r\n#EXT-X-ENDLIST\r\n"},
    };
    // The segmenter is never initialized; endPlaylist works on the playlist file alone.
    HLSSegmenter segmenter(configFor(sample));
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        // Each case starts from its own `before`, so the first case has no playlist at all.
        std::filesystem::remove(out.file("playlist.m3u8"));
        if (item.before) test::writeFile(out.file("playlist.m3u8"), *item.before);
        EXPECT_TRUE(segmenter.endPlaylist());
        EXPECT_EQ(test::readFile(out.file("playlist.m3u8")), item.after);
        // After each call the output folder holds exactly one entry, the playlist.
        EXPECT_EQ(std::distance(std::filesystem::directory_iterator(out.path()), {}), 1);
    }
}

}  // namespace
}  // namespace parvolet
