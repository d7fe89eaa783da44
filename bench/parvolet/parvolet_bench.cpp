// Times parvolet against the ffmpeg command doing the same job on the same 60 s fixtures and
// prints the ratios: remux of H.264+AAC (goal: within 1.2x), transcode of VP9+Opus to
// H.264+AAC at parvolet's settings (goal: within 1.1x).
//
// Usage: parvolet_bench [runs]   (default 3; the median of the runs is compared)
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

extern char** environ;

namespace {

namespace fs = std::filesystem;

// Runs the command with its output discarded; false when it does not exit with 0.
bool runQuietly(const std::vector<std::string>& argv) {
    std::vector<char*> pointers;
    for (const auto& argument : argv) pointers.push_back(const_cast<char*>(argument.c_str()));
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int failed =
        posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) return false;
    int status = 0;
    waitpid(pid, &status, 0);
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Median wall time in seconds of `runs` runs, each into a fresh, empty output folder.
double medianSeconds(const std::string& label, int runs, const fs::path& output,
                     const std::vector<std::string>& argv) {
    std::vector<double> times;
    for (int i = 0; i < runs; ++i) {
        fs::remove_all(output);
        fs::create_directories(output);
        const auto start = std::chrono::steady_clock::now();
        if (!runQuietly(argv)) {
            std::fprintf(stderr, "%s failed\n", label.c_str());
            std::exit(1);
        }
        times.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    }
    std::sort(times.begin(), times.end());
    return times[times.size() / 2];
}

std::vector<std::string> hlsOutput(const fs::path& output) {
    return {"-f",
            "hls",
            "-hls_time",
            "0.5",
            "-hls_list_size",
            "0",
            "-hls_playlist_type",
            "event",
            "-start_number",
            "0",
            "-hls_segment_filename",
            (output / "part0_segment%03d.ts").string(),
            (output / "playlist.m3u8").string()};
}

std::vector<std::string> ffmpegCommand(const fs::path& input,
                                       const std::vector<std::string>& codecs,
                                       const fs::path& output) {
    std::vector<std::string> argv = {"/usr/bin/ffmpeg", "-hide_banner", "-nostdin", "-y", "-i",
                                     input.string()};
    argv.insert(argv.end(), codecs.begin(), codecs.end());
    const auto hls = hlsOutput(output);
    argv.insert(argv.end(), hls.begin(), hls.end());
    return argv;
}

void compare(const std::string& job, int runs, const fs::path& input,
             const std::vector<std::string>& codecs, const fs::path& work, double goal) {
    const double ours =
        medianSeconds("parvolet " + job, runs, work / "parvolet",
                      {PARVOLET_BINARY, input.string(), (work / "parvolet").string()});
    const double theirs = medianSeconds("ffmpeg " + job, runs, work / "ffmpeg",
                                        ffmpegCommand(input, codecs, work / "ffmpeg"));
    const double ratio = ours / theirs;
    std::printf("%-10s parvolet %7.3f s   ffmpeg %7.3f s   ratio %5.2f   goal <= %.1f  %s\n",
                job.c_str(), ours, theirs, ratio, goal, ratio <= goal ? "ok" : "MISSED");
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 3;
    char pattern[] = "/tmp/parvolet-bench-XXXXXX";
    const fs::path work = mkdtemp(pattern);
    const fs::path remuxInput = work / "h264_aac_60s.mp4";
    const fs::path transcodeInput = work / "vp9_opus_60s.mkv";
    std::printf("making 60 s fixtures in %s ...\n", work.c_str());
    const std::vector<std::string> sources = {"/usr/bin/ffmpeg",
                                              "-hide_banner",
                                              "-nostdin",
                                              "-y",
                                              "-f",
                                              "lavfi",
                                              "-i",
                                              "testsrc2=size=1280x720:rate=30",
                                              "-f",
                                              "lavfi",
                                              "-i",
                                              "sine=frequency=440:sample_rate=48000",
                                              "-t",
                                              "60"};
    auto make = [&](const fs::path& path, const std::vector<std::string>& codecs) {
        std::vector<std::string> command = sources;
        command.insert(command.end(), codecs.begin(), codecs.end());
        command.push_back(path.string());
        if (!runQuietly(command)) {
            std::fprintf(stderr, "cannot make %s\n", path.c_str());
            std::exit(1);
        }
    };
    make(remuxInput, {"-c:v", "libx264", "-preset", "veryfast", "-g", "30", "-c:a", "aac"});
    make(transcodeInput, {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-b:v",
                          "2M", "-g", "30", "-c:a", "libopus"});
    std::printf("median of %d runs each\n", runs);
    compare("remux", runs, remuxInput, {"-c", "copy", "-bsf:v", "h264_mp4toannexb"}, work, 1.2);
    compare("transcode", runs, transcodeInput,
            {"-c:v",     "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-s",
             "1280x720", "-b:v",    "2500k",   "-g",        "15",    "-bf",         "0",
             "-pix_fmt", "yuv420p", "-c:a",    "aac",       "-b:a",  "128k"},
            work, 1.1);
    fs::remove_all(work);
    return 0;
}
