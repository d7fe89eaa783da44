// Times parvolet against the ffmpeg command doing the same job on the same 60 s fixtures and
// prints the ratios: remux of H.264+AAC (goal: wall time within 1.2x), transcode of VP9+Opus to
// H.264+AAC at parvolet's settings (goal: CPU time within 1.1x). The transcode is compared in CPU
// time because parvolet's decoder runs without threads of its own while the ffmpeg command's
// decodes on every core: the wall times differ by the cores, the work done does not.
//
// Usage: parvolet_bench [--quick] [runs]   (default 3; the median of the runs is compared)
#include <fcntl.h>
#include <spawn.h>
#include <stdlib.h>
#include <sys/resource.h>
#include <sys/wait.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <string>
#include <vector>

#include "bench/support/bench.h"

// Declared here so that posix_spawn can hand this process's environment to each child.
extern char** environ;

namespace {

namespace fs = std::filesystem;

// Each field is the median over all runs on its own, so the wall and CPU figures may come from
// different runs.
struct Times {
    double wall = 0;  // seconds
    double cpu = 0;   // seconds of user and system time, the command's threads together
};

// Turns a timeval from rusage into seconds; for example, 2 s and 500000 µs give 2.5.
double seconds(const timeval& t) {
    return double(t.tv_sec) + double(t.tv_usec) / 1e6;
}

// Runs the command with its output discarded; false when it does not exit with 0. `cpu` receives
// the CPU time it used.
bool runQuietly(const std::vector<std::string>& argv, double* cpu = nullptr) {
    // posix_spawn wants a null-terminated array of char pointers into the caller's strings, which
    // stay alive until the child is waited for.
    std::vector<char*> pointers;
    for (const auto& argument : argv) pointers.push_back(const_cast<char*>(argument.c_str()));
    pointers.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // The child's standard input, output and error all go to /dev/null, so its output never mixes
    // with the printed figures, and a read of input ends at once.
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    // argv[0] is used as a path with no PATH search, so it must be a full path, as /usr/bin/ffmpeg
    // and PARVOLET_BINARY are. An error comes back as a nonzero error number.
    const int failed =
        posix_spawn(&pid, argv[0].c_str(), &actions, nullptr, pointers.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    if (failed != 0) return false;
    int status = 0;
    rusage usage{};
    // wait4 gives this one child's status and resource use; user plus system time covers all of
    // its threads. The CPU time is filled in even when the command fails.
    wait4(pid, &status, 0, &usage);
    if (cpu != nullptr) *cpu = seconds(usage.ru_utime) + seconds(usage.ru_stime);
    // A run counts as good only on a normal exit with status 0; a child ended by a signal counts
    // as failed.
    return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

// Sorts a copy. With an even count it takes the upper of the two middle values; for four values
// that is index 2. It needs at least one value.
double median(std::vector<double> values) {
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Median wall and CPU times of `runs` runs, each into a fresh, empty output folder.
Times medianTimes(const std::string& label, int runs, const fs::path& output,
                  const std::vector<std::string>& argv) {
    std::vector<double> walls;
    std::vector<double> cpus;
    for (int i = 0; i < runs; ++i) {
        // Each run starts from an empty folder, so no segments from the last run are left in it.
        fs::remove_all(output);
        fs::create_directories(output);
        // The clock starts after the folder is reset, so deleting the old segments is not timed.
        const auto start = std::chrono::steady_clock::now();
        double cpu = 0;
        // A single failed run ends the whole benchmark with exit code 1, with no partial figures.
        if (!runQuietly(argv, &cpu)) {
            std::fprintf(stderr, "%s failed\n", label.c_str());
            std::exit(1);
        }
        walls.push_back(
            std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        cpus.push_back(cpu);
    }
    return {median(walls), median(cpus)};
}

// HLS options: 0.5 s segments, a list size of 0 so every segment stays in the playlist, the event
// playlist type, and segment numbers starting at 0.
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

// The codec options go after -i and before the HLS options, so that ffmpeg applies them to the
// output. -nostdin keeps ffmpeg from reading the terminal, and -y lets it overwrite files.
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

enum class Measure { Wall, Cpu };

// parvolet runs first, then ffmpeg, each into its own subfolder. The ratio is ours over theirs, so
// 6.0 s against 5.0 s gives 1.20, which meets a 1.2 goal.
void compare(const bench::Run& run, const std::string& job, int runs, const fs::path& input,
             const std::vector<std::string>& codecs, const fs::path& work, Measure measure,
             double goal) {
    const Times ours = medianTimes("parvolet " + job, runs, work / "parvolet",
                                   {PARVOLET_BINARY, input.string(), (work / "parvolet").string()});
    const Times theirs = medianTimes("ffmpeg " + job, runs, work / "ffmpeg",
                                     ffmpegCommand(input, codecs, work / "ffmpeg"));
    const bool wall = measure == Measure::Wall;
    const double ratio = wall ? ours.wall / theirs.wall : ours.cpu / theirs.cpu;
    std::printf(
        "%-10s parvolet %7.3f s (CPU %7.3f s)   ffmpeg %7.3f s (CPU %7.3f s)   %s ratio %5.2f   "
        "goal <= %.1f  %s\n",
        job.c_str(), ours.wall, ours.cpu, theirs.wall, theirs.cpu, wall ? "wall" : "CPU", ratio,
        goal, run.verdict(ratio <= goal));
}

}  // namespace

int main(int argc, char** argv) {
    const bench::Run run = bench::begin("parvolet_bench", argc, argv);
    // The runs are never fewer than 1, so median() always gets a value.
    const int runs = std::max(1, int(run.number(0, run.pick(3, 1))));
    const std::string length = run.pick("60", "2");
    // mkdtemp rewrites the XXXXXX in place, so the template must be a writable array and not a
    // string literal.
    char pattern[] = "/tmp/parvolet-bench-XXXXXX";
    const char* made = mkdtemp(pattern);
    if (made == nullptr) {
        std::perror("mkdtemp");
        return 1;
    }
    const fs::path work = made;
    const fs::path remuxInput = work / "h264_aac.mp4";
    const fs::path transcodeInput = work / "vp9_opus.mkv";
    std::printf("making %s s fixtures in %s ...\n", length.c_str(), work.c_str());
    // Two generated inputs, a 1280x720 test pattern at 30 fps and a 440 Hz sine at 48 kHz, cut to
    // `length` seconds.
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
                                              length};
    // ffmpeg picks the container from the output path's extension, here .mp4 or .mkv.
    auto make = [&](const fs::path& path, const std::vector<std::string>& codecs) {
        std::vector<std::string> command = sources;
        command.insert(command.end(), codecs.begin(), codecs.end());
        command.push_back(path.string());
        if (!runQuietly(command)) {
            std::fprintf(stderr, "cannot make %s\n", path.c_str());
            std::exit(1);
        }
    };
    // A key frame every 30 frames, which is one each second at 30 fps.
    make(remuxInput, {"-c:v", "libx264", "-preset", "veryfast", "-g", "30", "-c:a", "aac"});
    make(transcodeInput, {"-c:v", "libvpx-vp9", "-deadline", "realtime", "-cpu-used", "8", "-b:v",
                          "2M", "-g", "30", "-c:a", "libopus"});
    std::printf("median of %d runs each\n", runs);
    // Streams are copied, and h264_mp4toannexb turns the MP4's length-prefixed H.264 into the
    // start-code form that MPEG-TS segments carry.
    compare(run, "remux", runs, remuxInput, {"-c", "copy", "-bsf:v", "h264_mp4toannexb"}, work,
            Measure::Wall, 1.2);
    compare(run, "transcode", runs, transcodeInput,
            {"-c:v",     "libx264", "-preset", "ultrafast", "-tune", "zerolatency", "-s",
             "1280x720", "-b:v",    "2500k",   "-g",        "15",    "-bf",         "0",
             "-pix_fmt", "yuv420p", "-c:a",    "aac",       "-b:a",  "128k"},
            work, Measure::Cpu, 1.1);
    fs::remove_all(work);
    return 0;
}
