// Run by hand: encode times of the VP8 and Opus encoders, and how many 640x480 VP8 encoders at
// 30 frames a second keep up in real time on two cores.
//
//   build/bench/codec/codec_bench [--quick] [--cores N] [--seconds S]
//
// The parallel encoders run on the first N (2) of the cores it is started with (taskset).
//
// The frames are FFmpeg's "testsrc2" pattern with moving grain (made with the ffmpeg command
// when it is on the machine, else the synthetic cameras' pattern with grain): moving content on
// every row, closer to a camera or a program output than a still picture.
#include <sched.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <numbers>
#include <string>
#include <thread>
#include <vector>

#include "bench/support/bench.h"
#include "platform/linux/capture/test_pattern.h"
#include "sorvane/pkg/codec/opus/opus.h"
#include "sorvane/pkg/codec/vpx/encoder.h"
#include "sorvane/pkg/codec/vpx/vpx.h"
#include "sorvane/pkg/image/image.h"
#include "sorvane/pkg/wave/audio.h"

namespace {

using Clock = std::chrono::steady_clock;
using Frames = std::vector<std::shared_ptr<const sorvane::image::YCbCr>>;

constexpr int kFps = 30;

std::shared_ptr<sorvane::image::YCbCr> imageOf(const std::uint8_t* i420, int w, int h) {
    auto img = sorvane::image::NewYCbCr(sorvane::image::Rect(0, 0, w, h),
                                        sorvane::image::YCbCrSubsampleRatio::Ratio420);
    std::memcpy(img->Y.data(), i420, img->Y.size() + img->Cb.size() + img->Cr.size());
    return img;
}

// `count` frames of w x h: from ffmpeg when it runs, else the synthetic pattern with grain.
Frames makeFrames(int w, int h, int count) {
    Frames frames;
    const std::size_t size = std::size_t(w) * h * 3 / 2;
    std::vector<std::uint8_t> buf(size);
    const std::string cmd =
        "ffmpeg -loglevel error -f lavfi -i testsrc2=size=" + std::to_string(w) + "x" +
        std::to_string(h) + ":rate=30 -vf noise=alls=8:allf=t -frames:v " + std::to_string(count) +
        " -pix_fmt yuv420p -f rawvideo - 2>/dev/null";
    if (FILE* p = ::popen(cmd.c_str(), "r")) {
        while (int(frames.size()) < count && std::fread(buf.data(), 1, size, p) == size) {
            frames.push_back(imageOf(buf.data(), w, h));
        }
        ::pclose(p);
    }
    if (int(frames.size()) == count) return frames;
    std::fprintf(stderr, "(ffmpeg not usable: synthetic pattern with grain)\n");
    frames.clear();
    platform::capture::TestPattern pattern(w, h);
    std::uint32_t seed = 1;
    for (int n = 0; n < count; ++n) {
        pattern.drawI420(std::uint32_t(n), buf.data());
        for (std::size_t i = 0; i < std::size_t(w) * h; ++i) {
            seed = seed * 1664525u + 1013904223u;
            buf[i] = std::uint8_t(std::clamp(int(buf[i]) + int(seed >> 28) - 8, 0, 255));
        }
        frames.push_back(imageOf(buf.data(), w, h));
    }
    return frames;
}

struct Options {
    int cores = 2;
    double seconds = 4;
    int frames = 150;      // made once, encoded again and again
    int maxEncoders = 64;  // the parallel encoders tried at most
};

std::shared_ptr<sorvane::codec::vpx::Encoder> newEncoder(sorvane::io::video::ReaderPtr reader,
                                                         int w, int h,
                                                         sorvane::codec::vpx::Clock clock) {
    auto params = sorvane::codec::vpx::NewVP8Params();
    params->BitRate = w >= 1280 ? 2000000 : 500000;  // the "medium" and "low" qualities
    sorvane::prop::Media media;
    media.Width = w;
    media.Height = h;
    auto e = sorvane::codec::vpx::Encoder::New(std::move(reader), media, *params, std::move(clock));
    if (!e) {
        std::fprintf(stderr, "encoder: %s\n", e.error().text().c_str());
        std::exit(1);
    }
    return *e;
}

// Encodes every frame once as fast as possible; milliseconds per frame. The encoder's clock moves
// on by one frame interval per frame, so that rate control sees 30 frames a second.
double vp8Time(const Frames& frames) {
    std::size_t next = 0;
    const int w = frames[0]->Rect.Dx(), h = frames[0]->Rect.Dy();
    auto reader = sorvane::io::video::MakeReader([&] {
        return sorvane::io::video::ReadResult{
            frames[next++ % frames.size()], sorvane::io::noopRelease, {}};
    });
    auto t = Clock::now();
    auto e = newEncoder(reader, w, h, [&t] { return t += std::chrono::microseconds(33333); });
    const int count = int(frames.size());
    const auto t0 = Clock::now();
    std::size_t bytes = 0;
    for (int i = 0; i < count; ++i) bytes += e->Read().data.size();
    const double ms = std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    std::printf("  %dx%d: %.2f ms per frame (%zu kbit/s at 30 fps)\n", w, h, ms / count,
                bytes * 8 * kFps / 1000 / std::size_t(count));
    return ms / count;
}

double opusTime() {
    sorvane::codec::opus::Params params;
    params.Latency = sorvane::codec::opus::Latency20ms;
    long sample = 0;
    auto reader = sorvane::io::audio::MakeReader([&] {
        auto chunk = sorvane::wave::NewInt16Interleaved({960, 2, 48000});
        for (int i = 0; i < 960; ++i, ++sample) {
            const auto v =
                std::int16_t(12000 * std::sin(2 * std::numbers::pi * 440 * sample / 48000.0));
            chunk->SetInt16(i, 0, v);
            chunk->SetInt16(i, 1, v);
        }
        return sorvane::io::audio::ReadResult{chunk, sorvane::io::noopRelease, {}};
    });
    sorvane::prop::Media media;
    media.SampleRate = 48000;
    media.ChannelCount = 2;
    auto e = *params.BuildAudioEncoder(reader, media);
    const int count = 500;  // ten seconds
    double ms = 0;
    for (int i = 0; i < count; ++i) {
        // Making the chunk is timed too; it is small beside the encoding.
        const auto t0 = Clock::now();
        (void)e->Read();
        ms += std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
    }
    std::printf("  Opus 48000 Hz stereo: %.3f ms per 20 ms chunk\n", ms / count);
    return ms / count;
}

// N encoders fed from one camera at 30 frames a second, on the allowed cores. Viewers join at
// different moments, so their encoders start (and make their key frames) spread over one
// key-frame interval. Real time when nearly every frame is coded before the next one is due.
bool parallelRealTime(const Frames& frames, int n, const Options& opt, double& lateShare,
                      double& meanMs) {
    const int span = 60;  // the key-frame interval
    const int last = span + int(opt.seconds * kFps);
    std::atomic<long> late{0}, coded{0};
    std::atomic<double> busy{0};
    const auto start = Clock::now() + std::chrono::milliseconds(100);
    const auto period = std::chrono::nanoseconds(1'000'000'000 / kFps);
    std::vector<std::thread> threads;
    for (int t = 0; t < n; ++t) {
        threads.emplace_back([&, t] {
            int k = t * span / n;  // the frame at which this viewer joins
            Clock::time_point handed;
            auto reader = sorvane::io::video::MakeReader([&] {
                std::this_thread::sleep_until(start + k * period);
                handed = Clock::now();
                return sorvane::io::video::ReadResult{
                    frames[std::size_t(k) % frames.size()], sorvane::io::noopRelease, {}};
            });
            auto e = newEncoder(reader, 640, 480, [] { return Clock::now(); });
            double mine = 0;
            for (; k < last; ++k) {
                const auto due = start + k * period;
                (void)e->Read();
                const auto done = Clock::now();
                mine += std::chrono::duration<double, std::milli>(done - handed).count();
                if (done > due + period) ++late;
                ++coded;
            }
            busy.fetch_add(mine);
        });
    }
    for (auto& th : threads) th.join();
    lateShare = double(late) / double(coded);
    meanMs = busy / double(coded);
    return lateShare < 0.05;
}

}  // namespace

int main(int argc, char** argv) {
    const bench::Run run = bench::begin("codec_bench", argc, argv);
    Options opt;
    opt.cores = std::atoi(run.option("cores", "2").c_str());
    opt.seconds = std::atof(run.option("seconds", run.pick("4", "0.3")).c_str());
    opt.frames = run.pick(150, 10);
    opt.maxEncoders = run.pick(64, 2);
    std::printf("Making frames...\n");
    const Frames hd = makeFrames(1280, 720, opt.frames);
    const Frames sd = makeFrames(640, 480, opt.frames);

    std::printf("Single encoder, one thread, as fast as it goes:\n");
    vp8Time(hd);
    vp8Time(sd);
    opusTime();

    // The first N of the cores this process was started on (fewer when it has fewer).
    std::vector<int> cores = bench::startingCores();
    if (cores.empty()) return 1;
    if (static_cast<int>(cores.size()) > opt.cores) cores.resize(std::max(opt.cores, 1));
    opt.cores = static_cast<int>(cores.size());
    if (!bench::pinTo(cores)) return 1;
    std::printf("Parallel 640x480 encoders at 30 fps on %d cores (%s; %g s each):\n", opt.cores,
                bench::coreList(cores).c_str(), opt.seconds);
    int fit = 0;
    for (int n = 1; n <= opt.maxEncoders; n = n < 8 ? n + 1 : n + 2) {
        double lateShare = 0, meanMs = 0;
        const bool ok = parallelRealTime(sd, n, opt, lateShare, meanMs);
        std::printf("  %2d encoders: %5.1f%% of frames late, %.2f ms per frame\n", n,
                    100 * lateShare, meanMs);
        if (!ok) break;
        fit = n;
    }
    std::printf("%d parallel 640x480@30 VP8 encodes fit in real time on %d cores\n", fit,
                opt.cores);
    return 0;
}
