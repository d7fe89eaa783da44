// The promise to trevanik: a playlist entry within 30 s, for live streams and long files,
// and a finished output (or a clear failure) when the run ends.
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "media_fixture.h"
#include "test_support.h"
#include "tests/support/wait/poll_until.h"

namespace parvolet {
namespace {

using namespace std::chrono_literals;

using test::kParvolet;

// The ffmpeg command serving a live test picture with a tone on 127.0.0.1, as an SRT
// listener or as an RTMP server that a player connects to.
class LiveSource {
  public:
    enum class Kind { Srt, Rtmp };

    // `keyframes`: the encoder's options that place the key frames, where segments may start.
    explicit LiveSource(Kind kind, const std::vector<std::string>& keyframes = {"-g", "15"})
        : kind(kind), port(test::freePort(kind == Kind::Srt)) {
        std::vector<std::string> argv = {"/usr/bin/ffmpeg",
                                         "-hide_banner",
                                         "-loglevel",
                                         "error",
                                         "-nostdin",
                                         "-re",
                                         "-f",
                                         "lavfi",
                                         "-i",
                                         "testsrc2=size=320x240:rate=30",
                                         "-f",
                                         "lavfi",
                                         "-i",
                                         "sine=frequency=440",
                                         "-t",
                                         "120",
                                         "-c:v",
                                         "libx264",
                                         "-preset",
                                         "ultrafast",
                                         "-sc_threshold",
                                         "0",
                                         "-c:a",
                                         "aac"};
        argv.insert(argv.end(), keyframes.begin(), keyframes.end());
        if (kind == Kind::Srt) {
            argv.insert(argv.end(), {"-f", "mpegts", address() + "?mode=listener"});
        } else {
            argv.insert(argv.end(), {"-f", "flv", "-listen", "1", address()});
        }
        server = std::make_unique<test::Child>(argv);
        const bool listening = trevanik::testing::pollFor([this] { return isListening(); }, 10s);
        EXPECT_TRUE(listening) << "ffmpeg does not listen on port " << port;
    }

    // The server stops where it is: the connection stays open and nothing more comes.
    void freeze() const { server->signal(SIGSTOP); }

    std::string address() const {
        const std::string host = "127.0.0.1:" + std::to_string(port);
        return kind == Kind::Srt ? "srt://" + host : "rtmp://" + host + "/live/test";
    }

  private:
    bool isListening() const {
        char local[32];
        std::snprintf(local, sizeof local, "0100007F:%04X", port);
        const std::string table =
            test::readFile(kind == Kind::Srt ? "/proc/net/udp" : "/proc/net/tcp");
        for (const auto& line : test::lines(table)) {
            // A TCP socket must also be in the listening state (0A).
            if (line.find(local) != std::string::npos &&
                (kind == Kind::Srt ||
                 line.find(std::string(local) + " 00000000:0000 0A") != std::string::npos)) {
                return true;
            }
        }
        return false;
    }

    Kind kind;
    int port;
    std::unique_ptr<test::Child> server;
};

// A server on loopback that takes every connection (TCP) or datagram (UDP) and never answers:
// the kernel completes the connections, nobody ever reads them.
class SilentServer {
  public:
    explicit SilentServer(bool udp) : fd(::socket(AF_INET, udp ? SOCK_DGRAM : SOCK_STREAM, 0)) {
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        EXPECT_EQ(::bind(fd, reinterpret_cast<sockaddr*>(&address), length), 0);
        if (!udp) {
            EXPECT_EQ(::listen(fd, 16), 0);
        }
        EXPECT_EQ(::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length), 0);
        port = ntohs(address.sin_port);
    }
    SilentServer(const SilentServer&) = delete;
    SilentServer& operator=(const SilentServer&) = delete;
    ~SilentServer() { ::close(fd); }

    // A connection is waiting (TCP) or a datagram has come (UDP).
    bool reached() const {
        pollfd waiting{fd, POLLIN, 0};
        return ::poll(&waiting, 1, 0) == 1;
    }

    int port = 0;

  private:
    int fd;
};

bool playlistHasEntry(const test::TempDir& out) {
    return test::readFile(out.file("playlist.m3u8")).find("#EXTINF:") != std::string::npos;
}

// Starts parvolet and waits for the first playlist entry, which must come within 30 s.
std::unique_ptr<test::Child> startAndAwaitEntry(const std::string& input,
                                                const test::TempDir& out) {
    auto child =
        std::make_unique<test::Child>(std::vector<std::string>{kParvolet, input, out.path()});
    const bool listed = trevanik::testing::pollFor([&] { return playlistHasEntry(out); }, 30s);
    EXPECT_TRUE(listed) << child->currentOut() << child->currentErr();
    EXPECT_TRUE(child->running()) << "the entry must appear while the source still runs";
    return child;
}

void expectFinishedAfterInterrupt(const test::ProcessResult& result, const test::TempDir& out) {
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("[INFO ] Interrupt signal received (Ctrl+C), shutting down "
                              "gracefully..."),
              std::string::npos);
    EXPECT_NE(result.out.find("[INFO ] Processing interrupted by user (Ctrl+C)"),
              std::string::npos);
    // The pipeline is released after the final lines.
    const auto last = test::lastMessages(result.out, 3);
    EXPECT_EQ(last,
              (std::vector<std::string>{"", "Process completed successfully",
                                        "FFmpegContext destroyed - unloading FFmpeg libraries"}))
        << result.out;
    const std::string playlist = test::readFile(out.file("playlist.m3u8"));
    EXPECT_NE(playlist.find("#EXT-X-ENDLIST"), std::string::npos) << playlist;
    EXPECT_EQ(test::targetDurationViolations(out.file("playlist.m3u8")), std::vector<std::string>{})
        << playlist;
    const auto segments = test::playlistSegments(out.file("playlist.m3u8"));
    ASSERT_FALSE(segments.empty());
    for (const auto& segment : segments) {
        EXPECT_TRUE(test::probeReads(out.file(segment))) << segment;
        EXPECT_EQ(test::transportTimingFaults(out.file(segment)), std::vector<std::string>{});
    }
}

TEST(Live, SrtStreamIsSegmentedUntilInterrupted) {
    LiveSource source(LiveSource::Kind::Srt);
    test::TempDir out;
    auto child = startAndAwaitEntry(source.address(), out);
    child->signal(SIGINT);
    const auto result = child->wait(30s);
    expectFinishedAfterInterrupt(result, out);
    EXPECT_NE(result.out.find("[INFO ] Configured for live streaming (event type, all segments "
                              "kept)"),
              std::string::npos);
    EXPECT_NE(result.out.find("[INFO ] Processing video: REMUX mode"), std::string::npos);
}

TEST(Live, RtmpStreamIsSegmentedUntilTerminated) {
    LiveSource source(LiveSource::Kind::Rtmp);
    test::TempDir out;
    auto child = startAndAwaitEntry(source.address(), out);
    child->signal(SIGTERM);
    expectFinishedAfterInterrupt(child->wait(30s), out);
}

TEST(Live, LongFileListsSegmentsLongBeforeItsEnd) {
    test::TempDir media;
    // Five minutes that must be encoded again: the playlist may not wait for the end.
    const std::string input =
        test::makeMedia(media.path(), "long.avi", 300, "160x120", 15,
                        {"-c:v", "mpeg4", "-q:v", "20", "-g", "60"}, {"-c:a", "libmp3lame"});
    test::TempDir out;
    auto child = startAndAwaitEntry(input, out);
    child->signal(SIGTERM);
    expectFinishedAfterInterrupt(child->wait(30s), out);
}

TEST(Live, VanishingOutputFolderFailsTheRun) {
    LiveSource source(LiveSource::Kind::Srt);
    test::TempDir parent;
    const std::string folder = parent.file("preview");
    std::filesystem::create_directory(folder);
    auto child = std::make_unique<test::Child>(
        std::vector<std::string>{kParvolet, source.address(), folder});
    ASSERT_TRUE(trevanik::testing::pollFor(
        [&] {
            return test::readFile(folder + "/playlist.m3u8").find("#EXTINF:") != std::string::npos;
        },
        30s));
    std::filesystem::remove_all(folder);
    const auto result = child->wait(30s);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.err.find("[ERROR] Failed to generate HLS stream"), std::string::npos)
        << result.err;
    EXPECT_EQ(result.out.find("Process completed successfully"), std::string::npos);
}

TEST(Live, OutputThatCannotBeFinishedAfterAnInterruptFailsTheRun) {
    // Key frames at the start and two seconds in only: the first segment is written when the
    // second key frame comes, and the second segment stays in the muxer until the trailer
    // writes it ...
    LiveSource source(LiveSource::Kind::Srt, {"-g", "100000", "-force_key_frames", "2"});
    test::TempDir out;
    // ... onto a full disk.
    ASSERT_EQ(symlink("/dev/full", out.file("part0_segment001.ts").c_str()), 0);
    test::Child child({kParvolet, source.address(), out.path()});
    // The muxer lists the first segment and puts the key frame that ends it into the second
    // one in a single step, which an interrupt cannot come between: once the playlist names
    // the first segment, the open one holds a picture.
    ASSERT_TRUE(trevanik::testing::pollFor(
        [&] {
            return test::readFile(out.file("playlist.m3u8")).find("part0_segment000.ts") !=
                   std::string::npos;
        },
        30s))
        << child.currentOut() << child.currentErr();
    child.signal(SIGINT);
    const auto result = child.wait(30s);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 1);
    EXPECT_NE(result.out.find("[INFO ] Processing interrupted by user (Ctrl+C)"),
              std::string::npos);
    EXPECT_NE(
        result.err.find("[ERROR] Failed to write HLS file: " + out.file("part0_segment001.ts")),
        std::string::npos)
        << result.err;
    EXPECT_NE(result.err.find("[ERROR] Failed to generate HLS stream"), std::string::npos);
    EXPECT_EQ(result.out.find("Process completed successfully"), std::string::npos);
}

// A parent that ends sends its parent-death signal once for every thread of it that ends: the
// hang-ups, however many, end the run as one interrupt does.
TEST(Live, HangUpsFromAParentThatEndsEndTheRunAsAnInterrupt) {
    LiveSource source(LiveSource::Kind::Srt);
    test::TempDir out;
    auto child = startAndAwaitEntry(source.address(), out);
    for (int i = 0; i < 3; ++i) child->signal(SIGHUP);
    const auto result = child->wait(30s);
    EXPECT_TRUE(result.exited);
    EXPECT_EQ(result.exitCode, 0) << result.err;
    EXPECT_NE(result.out.find("[INFO ] Processing interrupted by user (Ctrl+C)"),
              std::string::npos);
    EXPECT_NE(test::readFile(out.file("playlist.m3u8")).find("#EXT-X-ENDLIST"), std::string::npos);
    const std::string line = "Hang-up signal received (the parent has gone)";
    const auto first = result.out.find(line);
    ASSERT_NE(first, std::string::npos) << result.out;
    EXPECT_EQ(result.out.find(line, first + 1), std::string::npos) << "logged once";
}

// Far above what a stop takes (well under a second) and far below a stream's time-outs, which
// FFmpeg does not have for most of them: without the interrupt, a run waits for ever.
constexpr auto kStopLimit = 10s;

struct StopCase {
    int signal;
    std::string name;
};
const StopCase kStops[] = {{SIGINT, "SIGINT"}, {SIGTERM, "SIGTERM"}, {SIGHUP, "SIGHUP"}};

// Sends `signal` and expects the run to end with exit code 0 within the limit.
test::ProcessResult stopAndExpectEnd(test::Child& child, const StopCase& stop,
                                     const std::string& what) {
    const auto sentAt = std::chrono::steady_clock::now();
    child.signal(stop.signal);
    auto result = child.wait(kStopLimit + 20s);
    const auto took = std::chrono::steady_clock::now() - sentAt;
    EXPECT_TRUE(result.exited) << what << ", " << stop.name << ": still running";
    EXPECT_LT(took, kStopLimit) << what << ", " << stop.name;
    EXPECT_EQ(result.exitCode, 0) << what << ", " << stop.name << "\n" << result.err;
    EXPECT_NE(result.out.find("Process completed successfully"), std::string::npos)
        << what << ", " << stop.name << "\n"
        << result.out;
    return result;
}

// Each stop signal while parvolet opens a stream whose server takes the connection (or the
// datagrams) and never answers.
TEST(Live, EveryStopEndsARunWhoseStreamNeverAnswersWhileItOpens) {
    struct Scheme {
        std::string name;
        bool udp;
        std::string address;  // "PORT" stands for the port
    };
    const Scheme schemes[] = {
        {"rtmp", false, "rtmp://127.0.0.1:PORT/live/test"},
        {"rtsp", false, "rtsp://127.0.0.1:PORT/live/test"},
        {"srt", true, "srt://127.0.0.1:PORT"},
    };
    for (const auto& scheme : schemes) {
        for (const auto& stop : kStops) {
            SilentServer server(scheme.udp);
            std::string address = scheme.address;
            address.replace(address.find("PORT"), 4, std::to_string(server.port));
            test::TempDir out;
            test::Child child({kParvolet, address, out.path()});
            ASSERT_TRUE(trevanik::testing::pollUntil([&] { return server.reached(); }, 30s,
                                                     "parvolet to reach the server"))
                << scheme.name << child.currentOut() << child.currentErr();
            const auto result = stopAndExpectEnd(child, stop, scheme.name + " opening");
            EXPECT_NE(result.out.find("Stream interrupted by user"), std::string::npos)
                << result.out;
            // Nothing failed: one line says where the stop came, and standard error, where a
            // parent looks for what failed, stays empty (FFmpeg's lines about the transfers the
            // stop cut short included).
            EXPECT_EQ(
                test::countLines(result.out, "[INFO ] Stopped while opening the input: " + address),
                1)
                << result.out;
            EXPECT_EQ(result.err, "") << scheme.name << ", " << stop.name;
            // No segment will come, and the playlist says so.
            EXPECT_NE(test::readFile(out.file("playlist.m3u8")).find("#EXT-X-ENDLIST"),
                      std::string::npos)
                << scheme.name << ", " << stop.name;
        }
    }
}

// Each stop signal while parvolet waits for the next packet of a stream that has stopped
// sending without closing its connection.
TEST(Live, EveryStopEndsARunWhoseStreamFallsSilentWhileItReads) {
    for (const auto& stop : kStops) {
        LiveSource source(LiveSource::Kind::Rtmp);
        test::TempDir out;
        auto child = startAndAwaitEntry(source.address(), out);
        source.freeze();
        const auto result = stopAndExpectEnd(*child, stop, "rtmp reading");
        EXPECT_NE(result.out.find("[INFO ] Processing interrupted by user (Ctrl+C)"),
                  std::string::npos);
        EXPECT_NE(test::readFile(out.file("playlist.m3u8")).find("#EXT-X-ENDLIST"),
                  std::string::npos);
    }
}

// Each stop signal early in a transcode, before its first segment: while the input opens, and as
// soon as the preliminary playlist is there. The run ends as after any interrupt, and its
// playlist says that it has ended, so that no reader waits for segments that will not come.
TEST(Live, EveryStopBeforeTheFirstSegmentLeavesAFinishedPlaylist) {
    test::TempDir media;
    // Large pictures to decode, scale and encode again: the first segment is long in coming.
    const std::string input =
        test::makeMedia(media.path(), "early.avi", 4, "1920x1080", 30,
                        {"-c:v", "mpeg4", "-q:v", "20", "-g", "60"}, {"-c:a", "libmp3lame"});
    struct Moment {
        std::string name;
        std::function<bool(const test::Child&, const test::TempDir&)> reached;
    };
    const Moment moments[] = {
        {"the input opening",
         [](const test::Child& child, const test::TempDir&) {
             return child.currentOut().find("Opening input: ") != std::string::npos;
         }},
        {"the preliminary playlist written",
         [](const test::Child&, const test::TempDir& out) {
             return std::filesystem::exists(out.file("playlist.m3u8"));
         }},
    };
    for (const auto& moment : moments) {
        for (const auto& stop : kStops) {
            SCOPED_TRACE(moment.name + ", " + stop.name);
            test::TempDir out;
            test::Child child({kParvolet, input, out.path()});
            ASSERT_TRUE(trevanik::testing::pollUntil([&] { return moment.reached(child, out); },
                                                     30s, moment.name))
                << child.currentOut() << child.currentErr();
            stopAndExpectEnd(child, stop, moment.name);
            const std::string playlist = test::readFile(out.file("playlist.m3u8"));
            EXPECT_NE(playlist.find("#EXT-X-ENDLIST"), std::string::npos) << playlist;
        }
    }
}

// A second Ctrl+C, or `timeout` signalling the run and then its group, is the same news again:
// the run ends as after one interrupt, its output finished.
TEST(Live, RepeatedSignalsEndTheRunAsOne) {
    LiveSource source(LiveSource::Kind::Srt);
    test::TempDir out;
    auto child = startAndAwaitEntry(source.address(), out);
    child->signal(SIGINT);
    child->signal(SIGTERM);
    child->signal(SIGINT);
    const auto result = child->wait(30s);
    expectFinishedAfterInterrupt(result, out);
    const std::string line = "Interrupt signal received (Ctrl+C)";
    EXPECT_EQ(result.out.find(line, result.out.find(line) + 1), std::string::npos) << "logged once";
}

// However often a signal comes again, and whenever it comes while the run ends, the run ends as
// after one interrupt: bursts of each stop signal, 10 ms apart, lasting well beyond the run's own
// end. Twelve runs: a signal that comes just as the process ends is caught by some of them.
TEST(Live, BurstsOfSignalsEndTheRunAsOne) {
    test::TempDir media;
    const std::string input =
        test::makeMedia(media.path(), "burst.avi", 60, "160x120", 15,
                        {"-c:v", "mpeg4", "-q:v", "20", "-g", "60"}, {"-c:a", "libmp3lame"});
    for (int round = 0; round < 4; ++round) {
        std::vector<std::unique_ptr<test::TempDir>> outs;
        std::vector<std::unique_ptr<test::Child>> runs;
        for (size_t i = 0; i < std::size(kStops); ++i) {
            outs.push_back(std::make_unique<test::TempDir>());
            runs.push_back(startAndAwaitEntry(input, *outs.back()));
        }
        for (int burst = 0; burst < 40; ++burst) {
            if (burst > 0) std::this_thread::sleep_for(10ms);
            for (size_t i = 0; i < std::size(kStops); ++i) runs[i]->signal(kStops[i].signal);
        }
        for (size_t i = 0; i < std::size(kStops); ++i) {
            SCOPED_TRACE(kStops[i].name + ", round " + std::to_string(round));
            const auto result = runs[i]->wait(30s);
            EXPECT_TRUE(result.exited) << "ended by signal " << result.signal;
            EXPECT_EQ(result.exitCode, 0) << result.err;
            EXPECT_EQ(
                test::lastMessages(result.out, 2),
                (std::vector<std::string>{"Process completed successfully",
                                          "FFmpegContext destroyed - unloading FFmpeg libraries"}))
                << result.out;
            const std::string playlist = test::readFile(outs[i]->file("playlist.m3u8"));
            EXPECT_NE(playlist.find("#EXT-X-ENDLIST"), std::string::npos) << playlist;
        }
    }
}

}  // namespace
}  // namespace parvolet
