// Files in, HLS out: the program's modes, its output and its failures on bad input.
#include <fcntl.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <memory>
#include <set>
#include <thread>

#include <gtest/gtest.h>

#include "media_fixture.h"
#include "test_support.h"

namespace parvolet {
namespace {

using test::kParvolet;

class Segmenting : public ::testing::Test {
  protected:
    static void SetUpTestSuite() { media = std::make_unique<test::TempDir>(); }
    static void TearDownTestSuite() { media.reset(); }

    static std::string h264Aac() {
        return test::makeMedia(media->path(), "h264_aac.mp4", 4, "640x360", 30,
                               {"-c:v", "libx264", "-preset", "ultrafast", "-g", "15"},
                               {"-c:a", "aac"});
    }

    static std::unique_ptr<test::TempDir> media;
};

std::unique_ptr<test::TempDir> Segmenting::media;

bool hasLine(const std::string& text, const std::string& needle) {
    return text.find(needle) != std::string::npos;
}

struct MediaCase {
    std::string name;
    int rate;
    std::vector<std::string> video;
    std::vector<std::string> audio;
    std::string modeLine;
    std::string audioCodec;  // empty: no audio in the output
};

TEST_F(Segmenting, EveryInputKindBecomesPlayableHls) {
    const std::vector<MediaCase> cases = {
        {"h264_aac.mp4",
         30,
         {"-c:v", "libx264", "-preset", "ultrafast", "-g", "15"},
         {"-c:a", "aac"},
         "REMUX mode",
         "aac"},
        {"vp9_opus.mkv",
         30,
         {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-g", "15"},
         {"-c:a", "libopus"},
         "TRANSCODE mode",
         "aac"},
        // 25 frames per second with MP3's 1152-sample frames: timing and audio must survive.
        {"mpeg4_mp3_25fps.avi",
         25,
         {"-c:v", "mpeg4", "-g", "15"},
         {"-c:a", "libmp3lame"},
         "TRANSCODE mode",
         "aac"},
        // Copying H.264 copies the audio in its own codec.
        {"h264_mp3.mkv",
         30,
         {"-c:v", "libx264", "-preset", "ultrafast", "-g", "15"},
         {"-c:a", "libmp3lame"},
         "REMUX mode",
         "mp3"},
        {"h264_only.mp4",
         30,
         {"-c:v", "libx264", "-preset", "ultrafast", "-g", "15"},
         {},
         "REMUX mode",
         ""},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        const std::string input = test::makeMedia(media->path(), item.name, 4, "320x240", item.rate,
                                                  item.video, item.audio);
        test::TempDir out;
        const auto result = test::run({kParvolet, input, out.path()});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_TRUE(hasLine(result.out, "[INFO ] Processing video: " + item.modeLine));
        EXPECT_TRUE(hasLine(result.out,
                            "[INFO ] Configured for a file (event type, all segments kept, ends "
                            "when the file ends)"));
        // The pipeline is released after the final lines.
        EXPECT_EQ(test::lastMessages(result.out, 4),
                  (std::vector<std::string>{
                      "HLS generated successfully", "", "Process completed successfully",
                      "FFmpegContext destroyed - unloading FFmpeg libraries"}))
            << result.out;
        EXPECT_EQ(result.err.find("[ERROR]"), std::string::npos) << result.err;
        // Nor do the encoder's information lines go there, where a parent looks for what failed.
        EXPECT_FALSE(hasLine(result.err, "using cpu capabilities")) << result.err;

        const std::string playlist = out.file("playlist.m3u8");
        const std::string text = test::readFile(playlist);
        EXPECT_EQ(text.rfind("#EXTM3U\n", 0), 0u);
        EXPECT_TRUE(hasLine(text, "#EXT-X-PLAYLIST-TYPE:EVENT"));
        EXPECT_TRUE(hasLine(text, "#EXT-X-ENDLIST"));
        EXPECT_EQ(test::targetDurationViolations(playlist), std::vector<std::string>{}) << text;
        const auto segments = test::playlistSegments(playlist);
        ASSERT_FALSE(segments.empty());
        EXPECT_EQ(segments.front(), "part0_segment000.ts");
        for (const auto& segment : segments) {
            EXPECT_EQ(segment.find('/'), std::string::npos) << segment;
            EXPECT_TRUE(test::probeReads(out.file(segment))) << segment;
            EXPECT_EQ(test::transportTimingFaults(out.file(segment)), std::vector<std::string>{});
        }

        const auto streams = test::probePlaylist(playlist);
        ASSERT_EQ(streams.count("video"), 1u);
        EXPECT_EQ(streams.at("video").codec, "h264");
        // The whole four seconds arrive, in step: picture and sound span the same time.
        const auto& video = streams.at("video");
        EXPECT_NEAR(video.lastPts - video.firstPts, 4.0, 0.25);
        if (item.audioCodec.empty()) {
            EXPECT_EQ(streams.count("audio"), 0u);
            EXPECT_TRUE(hasLine(result.out, "No audio stream (video-only source)"));
            continue;
        }
        ASSERT_EQ(streams.count("audio"), 1u);
        const auto& audio = streams.at("audio");
        EXPECT_EQ(audio.codec, item.audioCodec);
        EXPECT_NEAR(audio.lastPts - audio.firstPts, 4.0, 0.25);
        EXPECT_NEAR(audio.firstPts, video.firstPts, 0.1);
    }
}

// Standard error is what a parent keeps of a failed run: a transcode writes no line there for
// each picture, neither the muxer's about packets without a duration nor the encoder's about
// picture types it is handed. The source's key frames (libvpx's own interval) are not the
// encoder's.
TEST_F(Segmenting, TranscodeWritesNoLinePerPictureToStandardError) {
    const std::string input = test::makeMedia(
        media->path(), "vp9_opus_720p.webm", 20, "1280x720", 30,
        {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8"}, {"-c:a", "libopus"});
    test::TempDir out;
    const auto result = test::run({kParvolet, input, out.path()});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(hasLine(result.out, "Processing video: TRANSCODE mode"));
    EXPECT_LT(test::lines(result.err).size(), 20u) << result.err.substr(0, 4000);
}

// The reader behind the timing checks sees the fault it is there to catch: the ffmpeg command
// with no mux delay runs the clock at the decode times, and the sound it gathers arrives late.
TEST_F(Segmenting, TimingCheckFindsPacketsArrivingAfterTheirDecodeTime) {
    const std::string input = h264Aac();
    test::TempDir out;
    const auto writeTs = [&](const std::string& name, const std::string& muxDelay) {
        test::ffmpeg(
            {"-i", input, "-c", "copy", "-muxdelay", muxDelay, "-f", "mpegts", out.file(name)});
        return out.file(name);
    };
    const auto late = test::transportTimingFaults(writeTs("no_delay.ts", "0"));
    ASSERT_FALSE(late.empty());
    EXPECT_TRUE(hasLine(late.front(), "ticks before the PCR at its arrival")) << late.front();
    EXPECT_EQ(test::transportTimingFaults(writeTs("default_delay.ts", "0.7")),
              std::vector<std::string>{});
    test::writeFile(out.file("short.ts"), std::string(100, '\x47'));
    EXPECT_FALSE(test::transportTimingFaults(out.file("short.ts")).empty());
}

TEST_F(Segmenting, TranscodedVideoUsesTheConfiguredPicture) {
    const std::string input =
        test::makeMedia(media->path(), "mpeg4_mp3_25fps.avi", 4, "320x240", 25,
                        {"-c:v", "mpeg4", "-g", "15"}, {"-c:a", "libmp3lame"});
    test::TempDir out;
    const auto result = test::run({kParvolet, input, out.path()});
    ASSERT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(hasLine(result.out, "Video scaler initialized: 320x240 fmt=0 -> 1280x720 fmt=0"));
    EXPECT_TRUE(hasLine(result.out, "Audio encoder configured: AAC, 44100 Hz, 128 kbps"));
    const auto probe = test::run({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v",
                                  "-show_entries", "stream=width,height,pix_fmt", "-of", "csv=p=0",
                                  out.file("part0_segment000.ts")});
    EXPECT_TRUE(hasLine(probe.out, "1280,720,yuv420p")) << probe.out;
    // No converted audio frame was refused by the encoder.
    EXPECT_FALSE(hasLine(result.err, "Error sending converted audio frame to encoder"));
}

// The start-up lines say what the run writes: the rate of its pictures (the run's own where it
// encodes them, the input's where it copies them) and the length at which it cuts segments (on
// the first key frame after it).
TEST_F(Segmenting, StartUpLinesSayWhatTheRunWrites) {
    struct Case {
        std::string name;
        std::vector<std::string> video;
        std::string fpsLine;
        std::string writtenRate;  // as ffprobe gives the segments' frame rate
    };
    const Case cases[] = {
        {"mpeg4_mp3_25fps.avi",
         {"-c:v", "mpeg4", "-g", "15"},
         "[INFO ]   FPS: 30.000000 (the input's: 25.000000)\n",
         "30/1"},
        {"h264_mp3_25fps.mkv",
         {"-c:v", "libx264", "-preset", "ultrafast", "-g", "13"},
         "[INFO ]   FPS: 25.000000\n",
         "25/1"},
    };
    for (const Case& item : cases) {
        SCOPED_TRACE(item.name);
        const std::string input = test::makeMedia(media->path(), item.name, 4, "320x240", 25,
                                                  item.video, {"-c:a", "libmp3lame"});
        test::TempDir out;
        const auto result = test::run({kParvolet, input, out.path()});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        EXPECT_TRUE(hasLine(result.out, item.fpsLine)) << result.out;
        EXPECT_TRUE(hasLine(result.out, "[INFO ]   Segment duration: 0.5 seconds\n")) << result.out;
        const auto probe =
            test::run({"/usr/bin/ffprobe", "-v", "error", "-select_streams", "v", "-show_entries",
                       "stream=r_frame_rate", "-of", "csv=p=0", out.file("part0_segment000.ts")});
        // The stream's rate, once for its program and once on its own.
        EXPECT_EQ(test::countLines(probe.out, item.writtenRate), 2) << probe.out;
        auto durations = test::segmentDurations(out.file("playlist.m3u8"));
        ASSERT_GT(durations.size(), 2u);
        durations.pop_back();  // the rest of the input
        for (const double duration : durations) {
            EXPECT_GE(duration, 0.5 - 0.01);
            EXPECT_LE(duration, 0.5 + 0.2);
        }
    }
}

TEST_F(Segmenting, BadInputsFailClearlyWithoutASuccessLine) {
    test::TempDir dir;
    test::writeFile(dir.file("corrupt.mp4"), std::string(4096, '\x5a'));
    const std::string audioOnly =
        test::makeMedia(media->path(), "audio_only.m4a", 2, "", 30, {}, {"-c:a", "aac"});
    const std::string unserved =
        "rtmp://127.0.0.1:" + std::to_string(test::freePort()) + "/live/none";
    // A concat list without the line that makes it one.
    test::writeFile(dir.file("clips.ffconcat"), "# two clips\nfile clip.mp4\nfile clip.mp4\n");
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {dir.file("corrupt.mp4"),
         {"Failed to open input: " + dir.file("corrupt.mp4") +
              ": invalid data found when processing input\n",
          "Failed to open input source", "Failed to open input file",
          "Failed to initialize Parvolet"}},
        {audioOnly,
         {"No video stream found in input", "Failed to open input source",
          "Failed to open input file", "Failed to initialize Parvolet"}},
        {unserved,
         {"Failed to open input: " + unserved + ": connection refused\n",
          "Failed to open input file"}},
        {dir.file("clips.ffconcat"),
         {"Failed to open input: " + dir.file("clips.ffconcat") +
              ": a concat list begins with the line \"ffconcat version 1.0\", which this one "
              "lacks\n",
          "Failed to open input file"}},
    };
    for (const auto& [input, errors] : cases) {
        SCOPED_TRACE(input);
        test::TempDir out;
        const auto result = test::run({kParvolet, input, out.path()});
        EXPECT_EQ(result.exitCode, 1);
        for (const auto& error : errors) {
            EXPECT_TRUE(hasLine(result.err, "[ERROR] " + error)) << result.err;
        }
        EXPECT_FALSE(hasLine(result.out, "Process completed successfully"));
    }
}

// Screens of FFmpeg's binary text formats: character and colour byte per cell, 80 columns.
std::string textCells(int rows) {
    std::string cells;
    const std::string text = "db password = hunter2 ";
    for (int i = 0; i < 80 * rows; ++i) cells += {text[i % text.size()], '\x07'};
    return cells;
}

std::string littleEndian16(int value) {
    return {static_cast<char>(value & 0xFF), static_cast<char>(value >> 8)};
}

const std::string notesText = "db password = hunter2\nhost = db.internal\n";

// A screen of FFmpeg's "xbin" format, which it recognises by content whatever the name.
std::string xbinScreen() {
    return "XBIN\x1a" + littleEndian16(80) + littleEndian16(25) + std::string{'\x10', '\0'} +
           textCells(25);
}

TEST_F(Segmenting, TextThatFFmpegWouldDrawAsPicturesIsRefused) {
    const std::string& notes = notesText;
    const std::string ansi = "\x1b[1;31mdb password\x1b[0m = hunter2\r\n";
    const std::string xbin = xbinScreen();
    const std::string adf = '\x01' + std::string(192 + 4096, '\0') + textCells(25);
    const std::string idf = std::string("\x04\x31\x2e\x34\0\0\0\0\x4f\0\x15\0", 12) +
                            textCells(25) + std::string(4096 + 48, '\0');
    struct Case {
        std::string name;
        std::string content;
        std::string reader;  // the format named in the refusal; empty: played as media
    };
    const std::vector<Case> cases = {
        {"notes.nfo", notes, "tty"},
        {"notes.asc", notes, "tty"},
        {"art.ans", ansi, "tty"},
        {"notes.vt", notes, "tty"},
        {"screen.bin", textCells(10), "bin"},
        {"screen.xb", xbin, "xbin"},
        {"screen.adf", adf, "adf"},
        {"screen.idf", idf, "idf"},
        // The format FFmpeg reads decides, not the name: text under a media name is refused,
        // media under a text name plays.
        {"screen.mp4", xbin, "xbin"},
        {"clip.nfo", test::readFile(h264Aac()), ""},
        {"clip.asc", test::readFile(h264Aac()), ""},
    };
    for (const auto& item : cases) {
        SCOPED_TRACE(item.name);
        test::TempDir dir;
        test::TempDir out;
        test::writeFile(dir.file(item.name), item.content);
        const auto result = test::run({kParvolet, dir.file(item.name), out.path()});
        if (item.reader.empty()) {
            EXPECT_EQ(result.exitCode, 0) << result.err;
            EXPECT_TRUE(hasLine(result.out, "Processing video: REMUX mode")) << result.out;
            EXPECT_TRUE(test::probeReads(out.file("part0_segment000.ts")));
            continue;
        }
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_TRUE(hasLine(result.err,
                            "[ERROR] Input is text, not media: FFmpeg would draw it as pictures "
                            "(format \"" +
                                item.reader + "\"): " + dir.file(item.name)))
            << result.err;
        EXPECT_TRUE(hasLine(result.err, "[ERROR] Failed to open input file"));
        EXPECT_FALSE(hasLine(result.out, "Process completed successfully"));
        // Nothing was drawn: no segment, not even a playlist.
        EXPECT_TRUE(std::filesystem::is_empty(out.path()));
    }
}

// A list opens the files it names with FFmpeg's readers too: text among them is refused there
// as well, while a list of media plays through.
TEST_F(Segmenting, ListsPlayMediaButNeverText) {
    test::TempDir dir;
    std::filesystem::copy_file(h264Aac(), dir.file("clip.mp4"));
    test::writeFile(dir.file("notes.nfo"), notesText);
    test::writeFile(dir.file("screen.mp4"), xbinScreen());
    const auto concatList = [&](const std::string& name, const std::vector<std::string>& files) {
        std::string text = "ffconcat version 1.0\n";
        for (const auto& file : files) text += "file " + file + "\n";
        test::writeFile(dir.file(name), text);
        return dir.file(name);
    };
    for (const std::string& list : {concatList("notes.ffconcat", {"notes.nfo"}),
                                    concatList("screen.ffconcat", {"screen.mp4"})}) {
        SCOPED_TRACE(list);
        test::TempDir out;
        const auto result = test::run({kParvolet, list, out.path()});
        EXPECT_EQ(result.exitCode, 1);
        EXPECT_TRUE(hasLine(result.err, "[ERROR] Failed to open input: " + list)) << result.err;
        EXPECT_TRUE(hasLine(result.err, "[ERROR] Failed to open input file"));
        EXPECT_FALSE(hasLine(result.out, "Process completed successfully"));
        EXPECT_TRUE(std::filesystem::is_empty(out.path()));
    }
    // Lists of media play through: a concat list of two clips and an HLS playlist of one.
    test::ffmpeg({"-i", dir.file("clip.mp4"), "-c", "copy", "-f", "hls", "-hls_time", "1",
                  "-hls_playlist_type", "vod", dir.file("clip.m3u8")});
    const std::vector<std::pair<std::string, double>> playing = {
        {concatList("clips.ffconcat", {"clip.mp4", "clip.mp4"}), 8.0},
        {dir.file("clip.m3u8"), 4.0},
    };
    for (const auto& [list, seconds] : playing) {
        SCOPED_TRACE(list);
        test::TempDir out;
        const auto result = test::run({kParvolet, list, out.path()});
        ASSERT_EQ(result.exitCode, 0) << result.err;
        const auto streams = test::probePlaylist(out.file("playlist.m3u8"));
        ASSERT_EQ(streams.count("video"), 1u);
        EXPECT_NEAR(streams.at("video").lastPts - streams.at("video").firstPts, seconds, 0.25);
        ASSERT_EQ(streams.count("audio"), 1u);
    }
}

// What a reader that polls the playlist saw.
struct PlaylistReads {
    int whole = 0;
    // The reads that were no whole playlist (the first few).
    std::vector<std::string> broken;
};

// Reads `path` whole, over and over, until `stop`, as a player or trevanik's readiness check
// does: from the playlist's first appearance on, every read must be a whole playlist, one that
// begins with "#EXTM3U" and ends with a whole line.
PlaylistReads pollPlaylist(const std::string& path, const std::atomic<bool>& stop) {
    PlaylistReads reads;
    bool appeared = false;
    const auto brokenRead = [&](std::string text) {
        if (reads.broken.size() < 5) reads.broken.push_back(std::move(text));
    };
    while (!stop.load()) {
        const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            if (appeared) brokenRead("(gone)");
            continue;
        }
        appeared = true;
        std::string text;
        char buffer[4096];
        for (ssize_t n; (n = ::read(fd, buffer, sizeof buffer)) > 0;) {
            text.append(buffer, static_cast<size_t>(n));
        }
        ::close(fd);
        if (text.rfind("#EXTM3U\n", 0) == 0 && text.back() == '\n') {
            ++reads.whole;
        } else {
            brokenRead(text.empty() ? "(empty)" : text);
        }
    }
    return reads;
}

// The playlist is replaced whole each time it is written: a reader that polls it while
// transcodes run beside each other never finds it empty or cut, and no file but the playlist and
// its segments is left.
TEST_F(Segmenting, ReadersNeverSeeThePlaylistEmptyOrCut) {
    const std::string input =
        test::makeMedia(media->path(), "mpeg4_mp3_25fps.avi", 4, "320x240", 25,
                        {"-c:v", "mpeg4", "-g", "15"}, {"-c:a", "libmp3lame"});
    constexpr int kRuns = 4;
    std::vector<std::unique_ptr<test::TempDir>> outs;
    std::vector<PlaylistReads> reads(kRuns);
    std::atomic<bool> stop{false};
    std::vector<std::jthread> readers;
    for (int i = 0; i < kRuns; ++i) {
        outs.push_back(std::make_unique<test::TempDir>());
        readers.emplace_back([&, i, path = outs.back()->file("playlist.m3u8")] {
            reads[i] = pollPlaylist(path, stop);
        });
    }
    std::vector<std::unique_ptr<test::Child>> runs;
    for (const auto& out : outs) {
        runs.push_back(
            std::make_unique<test::Child>(std::vector<std::string>{kParvolet, input, out->path()}));
    }
    std::vector<test::ProcessResult> results;
    for (const auto& run : runs) results.push_back(run->wait());
    stop.store(true);
    readers.clear();
    for (int i = 0; i < kRuns; ++i) {
        SCOPED_TRACE("run " + std::to_string(i));
        EXPECT_EQ(results[i].exitCode, 0) << results[i].err;
        EXPECT_GT(reads[i].whole, 0);
        EXPECT_EQ(reads[i].broken, std::vector<std::string>{});
        const std::string playlist = test::readFile(outs[i]->file("playlist.m3u8"));
        EXPECT_TRUE(hasLine(playlist, "#EXT-X-ENDLIST")) << playlist;
        for (const auto& entry : std::filesystem::directory_iterator(outs[i]->path())) {
            const std::string name = entry.path().filename();
            EXPECT_TRUE(name == "playlist.m3u8" ||
                        (name.starts_with("part0_segment") && name.ends_with(".ts")))
                << name;
        }
    }
}

// The playlist's mode is what the umask makes of a new file's, as its segments' is, and each
// version of it is renamed into place once: nothing but the playlist itself is ever the target of
// a rename in the folder.
TEST_F(Segmenting, ThePlaylistIsMadeAsItsSegmentsAndRenamedIntoPlaceOnce) {
    test::TempDir out;
    const int watch = ::inotify_init1(IN_NONBLOCK | IN_CLOEXEC);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, out.path().c_str(), IN_MOVED_TO), 0);
    const mode_t before = ::umask(027);
    test::Child run({kParvolet, h264Aac(), out.path()});
    ::umask(before);
    const auto result = run.wait();
    ASSERT_EQ(result.exitCode, 0) << result.err;
    std::set<std::string> renamedTo;
    alignas(inotify_event) char events[64 * 1024];
    for (ssize_t got; (got = ::read(watch, events, sizeof events)) > 0;) {
        for (ssize_t at = 0; at < got;) {
            const auto* event = reinterpret_cast<const inotify_event*>(events + at);
            renamedTo.insert(event->len > 0 ? event->name : "");
            at += static_cast<ssize_t>(sizeof(inotify_event) + event->len);
        }
    }
    ::close(watch);
    EXPECT_EQ(renamedTo, std::set<std::string>{"playlist.m3u8"});
    const auto modeOf = [&](const std::string& name) {
        struct stat status {};
        EXPECT_EQ(::stat(out.file(name).c_str(), &status), 0) << name;
        return status.st_mode & 07777;
    };
    EXPECT_EQ(modeOf("playlist.m3u8"), 0640u);
    EXPECT_EQ(modeOf("part0_segment000.ts"), 0640u);
}

TEST_F(Segmenting, FullDiskFailsTheRun) {
    test::TempDir out;
    // Writes to this segment fail the way a full disk makes them fail.
    ASSERT_EQ(symlink("/dev/full", out.file("part0_segment002.ts").c_str()), 0);
    const auto result = test::run({kParvolet, h264Aac(), out.path()});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_TRUE(
        hasLine(result.err, "[ERROR] Failed to write HLS file: " + out.file("part0_segment002.ts")))
        << result.err;
    EXPECT_TRUE(hasLine(result.err, "[ERROR] Failed to generate HLS stream"));
    EXPECT_FALSE(hasLine(result.out, "Process completed successfully"));
}

// The decode times of one kind of stream ("a" or "v") in the HLS output, in order.
std::vector<double> packetTimes(const std::string& playlist, const std::string& kind) {
    const auto result = test::run({"/usr/bin/ffprobe", "-v", "error", "-select_streams", kind,
                                   "-show_entries", "packet=dts_time", "-of", "csv=p=0", playlist});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    std::vector<double> times;
    for (const auto& line : test::lines(result.out)) {
        if (!line.empty()) times.push_back(std::stod(line));
    }
    return times;
}

// Two real files in a concat list, each with the priming of its sound encoder: the second
// file's first sound packet begins before the first file's sound ends, which the muxer would
// refuse. The list plays without an error line, its time stamps running on across the join.
TEST_F(Segmenting, ConcatListOfTwoFilesPlaysOnWithoutAnError) {
    for (const std::string name : {"first.mp4", "second.mp4"}) {
        test::makeMedia(media->path(), name, 3, "320x240", 30, {"-c:v", "libx264"},
                        {"-c:a", "aac"});
    }
    const std::string list = media->file("two.ffconcat");
    test::writeFile(list, "ffconcat version 1.0\nfile first.mp4\nfile second.mp4\n");
    test::TempDir out;
    const auto result = test::run({kParvolet, list, out.path()});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_EQ(test::countLines(result.err, "[ERROR]"), 0) << result.err;
    const std::string playlist = out.file("playlist.m3u8");
    EXPECT_TRUE(hasLine(test::readFile(playlist), "#EXT-X-ENDLIST"));
    for (const std::string kind : {"a", "v"}) {
        const auto times = packetTimes(playlist, kind);
        ASSERT_GT(times.size(), 100u) << kind;
        // Six seconds of both files, with no step back and no hole at the join.
        EXPECT_NEAR(times.back() - times.front(), 6.0, 0.1) << kind;
        for (size_t i = 1; i < times.size(); ++i) {
            ASSERT_GT(times[i], times[i - 1]) << kind << " packet " << i;
            ASSERT_LT(times[i] - times[i - 1], 0.1) << kind << " packet " << i;
        }
    }
}

TEST_F(Segmenting, InputWhoseTimeStampsJumpBackForGoodFailsTheRun) {
    // Two copies of one stream back to back: from the join on, every time stamp lies before
    // those already written, so the muxer refuses every packet.
    const std::string once =
        test::makeMedia(media->path(), "h264_aac.ts", 4, "320x240", 30,
                        {"-c:v", "libx264", "-preset", "ultrafast", "-g", "15"}, {"-c:a", "aac"});
    const std::string twice = media->file("jumps_back.ts");
    test::writeFile(twice, test::readFile(once) + test::readFile(once));
    test::TempDir out;
    const auto result = test::run({kParvolet, twice, out.path()});
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_FALSE(hasLine(result.out, "Process completed successfully"));
    EXPECT_TRUE(hasLine(result.err, "packets in a row: the input's time stamps are broken"))
        << result.err;
    EXPECT_TRUE(hasLine(result.err, "[ERROR] Failed to generate HLS stream"));
    // The run gives up soon instead of refusing the whole second copy packet by packet.
    EXPECT_LT(test::countLines(result.err, "Error writing"), 120) << result.err;
    // What was written before the jump is finished and playable.
    const std::string playlist = out.file("playlist.m3u8");
    EXPECT_TRUE(hasLine(test::readFile(playlist), "#EXT-X-ENDLIST"));
    const auto streams = test::probePlaylist(playlist);
    ASSERT_EQ(streams.count("video"), 1u);
    EXPECT_NEAR(streams.at("video").lastPts - streams.at("video").firstPts, 4.0, 0.25);
}

TEST_F(Segmenting, ParentThatStopsReadingDoesNotEndTheRun) {
    int fds[2];
    ASSERT_EQ(pipe(fds), 0);
    close(fds[0]);  // every line the program writes now meets a broken pipe
    test::TempDir out;
    test::Child child({kParvolet, h264Aac(), out.path()}, "", fds[1]);
    close(fds[1]);
    const auto result = child.wait();
    EXPECT_TRUE(result.exited) << "ended by signal " << result.signal;
    EXPECT_EQ(result.exitCode, 0);
    EXPECT_NE(test::readFile(out.file("playlist.m3u8")).find("#EXT-X-ENDLIST"), std::string::npos);
}

TEST_F(Segmenting, NoJsOptionRunsFilesAsUsual) {
    test::TempDir out;
    const auto result = test::run({kParvolet, "--no-js", h264Aac(), out.path()});
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_TRUE(test::probeReads(out.file("part0_segment000.ts")));
}

}  // namespace
}  // namespace parvolet
