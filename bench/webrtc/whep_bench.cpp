// Live preview viewers: how many aiortc viewers of one 640x480, 30 frames a second camera the WHEP
// endpoint serves before frames are late. Each viewer gets its own VP8 and Opus encoder (as in
// trevanik), so the cost grows with every viewer. Prints, per number of viewers: this process's
// CPU (per viewer too), the frames each viewer decoded per second, and the time from the POST to
// the new viewer's first decoded frame. Must run inside tests/support/netns/run.sh. Exits with 1
// when a viewer could not connect or decoded nothing, or when an offer found no room.
//
// Usage: whep_bench [--quick] [--cores N] [--max-viewers N] [--seconds S]
//   It serves on the first N (2) of the cores it is started with (taskset) and puts the viewers
//   on the rest of them, or beside itself when there are no more. Its viewers come from one
//   address, which may hold as many places as there are. The quick form's one viewer comes after
//   a check that the full form's viewers (--max-viewers, 16) would all find room: as many offers,
//   each session kept until the last is answered, are answered 201.
#include <sched.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <future>
#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "backend/logger/logger.h"
#include "backend/webserver/internal/whep/handler.h"
#include "bench/support/bench.h"
#include "platform/linux/synthetic/synthetic.h"
#include "sorvane/codec_selector.h"
#include "sorvane/devices.h"
#include "sorvane/pkg/codec/opus/opus.h"
#include "sorvane/pkg/codec/vpx/vpx.h"
#include "sorvane/pkg/driver/camera/camera.h"
#include "sorvane/pkg/driver/microphone/microphone.h"
#include "tests/support/webrtc_peers/peer_process.h"

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using trevanik::testing::PeerKind;
using trevanik::testing::PeerOptions;
using trevanik::testing::PeerProcess;
namespace whep = trevanik::webserver::whep;

struct Args {
    int cores = 2;  // this process's share of the cores it is started with
    int maxViewers = 16;
    int places = 16;                         // of the handler: the full form's viewers
    std::chrono::milliseconds settle{2000};  // for the encoders after a viewer joins
    std::chrono::milliseconds measured{5000};
};

Args parse(const bench::Run& run) {
    Args a;
    a.cores = std::atoi(run.option("cores", "2").c_str());
    a.places = std::atoi(run.option("max-viewers", "16").c_str());
    a.maxViewers = run.quick ? 1 : a.places;
    a.settle = run.pick(a.settle, std::chrono::milliseconds(500));
    const double seconds = std::atof(run.option("seconds", run.pick("5", "1")).c_str());
    a.measured = std::chrono::milliseconds(static_cast<long>(seconds * 1000));
    return a;
}

double cpuSeconds() {
    rusage u{};
    getrusage(RUSAGE_SELF, &u);
    return double(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
           double(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Viewer {
    std::unique_ptr<PeerProcess> peer;
    int lastFrames = 0;
};

int framesOf(PeerProcess& peer) {
    auto s = peer.latest("stats", 300ms);
    return s ? (*s)["video"]["frames"].get<int>() : 0;
}

trevanik::webserver::Response call(whep::Handler& handler, const std::string& method,
                                   const std::string& path, const std::string& body = "") {
    trevanik::webserver::Request req;
    req.method = method;
    req.path = req.target = path;
    req.body = body;
    std::promise<trevanik::webserver::Response> answered;
    handler.HandleWhepRequest(
        req, [&](trevanik::webserver::Response r) { answered.set_value(std::move(r)); });
    return answered.get_future().get();
}

// The offer without its candidates: a session answering it never reaches the peer.
std::string withoutCandidates(const std::string& offer) {
    std::string out;
    for (std::size_t at = 0; at < offer.size();) {
        std::size_t end = offer.find('\n', at);
        end = end == std::string::npos ? offer.size() : end + 1;
        const std::string_view line(offer.data() + at, end - at);
        if (!line.starts_with("a=candidate:") && !line.starts_with("a=end-of-candidates")) {
            out += line;
        }
        at = end;
    }
    return out;
}

// Whether `places` offers, as many as the full form's viewers, are all answered 201 while the
// sessions of those before them still hold their places; the sessions end again.
bool roomForEveryViewer(whep::Handler& handler, const std::string& offer, int places) {
    std::vector<std::string> locations;
    bool room = true;
    for (int n = 1; n <= places && room; ++n) {
        auto r = call(handler, "POST", "/whep/", offer);
        if (r.status == 201) {
            locations.push_back(
                std::string(trevanik::webserver::headerValue(r.headers, "Location")));
        } else {
            std::fprintf(stderr, "offer %d of %d answered %d: %s\n", n, places, r.status,
                         r.body.c_str());
            room = false;
        }
    }
    for (const auto& location : locations) (void)call(handler, "DELETE", location);
    return room;
}

}  // namespace

int main(int argc, char** argv) {
    const bench::Run run = bench::begin("whep_bench", argc, argv);
    Args args = parse(run);
    // Of the cores it is started with, the first N serve and the rest (when there are more) carry
    // the viewers. Threads inherit the mask of the thread that makes them: set before anything
    // starts.
    std::vector<int> mine = bench::startingCores();
    if (mine.empty()) return 1;
    std::vector<std::string> peerPrefix;
    if (static_cast<int>(mine.size()) > std::max(args.cores, 1)) {
        const std::vector<int> others(mine.begin() + std::max(args.cores, 1), mine.end());
        mine.resize(std::max(args.cores, 1));
        peerPrefix = {"taskset", "-c", bench::coreList(others)};
    }
    if (!bench::pinTo(mine)) return 1;
    std::printf("Serving on cores %s, viewers on %s\n", bench::coreList(mine).c_str(),
                peerPrefix.empty() ? "the same cores" : peerPrefix.back().c_str());
    // Every synthetic device healthy, whichever the selection picks.
    char control[] = "/tmp/whep_bench_XXXXXX";
    int fd = ::mkstemp(control);
    if (fd < 0) return 1;
    const std::string healthy =
        "Synthetic Camera (stall): healthy\nSynthetic Camera (silent): healthy\n"
        "Synthetic Camera (fail-open): healthy\nSynthetic Camera (fail-record): healthy\n"
        "Synthetic Microphone (stall): healthy\nSynthetic Microphone (silent): healthy\n"
        "Synthetic Microphone (fail-record): healthy\n";
    bool written = ::write(fd, healthy.data(), healthy.size()) == ssize_t(healthy.size());
    ::close(fd);
    if (!written) return 1;
    ::setenv(platform::synthetic::kEnvironmentVariable, control, 1);

    sorvane::driver::Manager manager;
    sorvane::driver::camera::Initialize(manager);
    sorvane::driver::microphone::Initialize(manager, "unix:/nonexistent/pulse");
    auto vp8 = sorvane::codec::vpx::NewVP8Params();
    if (!vp8) {
        std::fprintf(stderr, "%s\n", vp8.error().text().c_str());
        return 1;
    }
    vp8->BitRate = 500000;  // the "low" quality of the media source
    auto opus = std::make_shared<sorvane::codec::opus::Params>();
    opus->Latency = sorvane::codec::opus::Latency20ms;
    auto selector = sorvane::NewCodecSelector(
        {sorvane::WithVideoEncoders({std::make_shared<sorvane::codec::vpx::VP8Params>(*vp8)}),
         sorvane::WithAudioEncoders({opus})});
    std::string camera;
    for (const auto& d : sorvane::EnumerateDevices(manager)) {
        if (d.Label == "Synthetic Camera") camera = d.DeviceID;
    }
    auto stream = sorvane::GetUserMedia(
        [&](sorvane::MediaTrackConstraints& c) {
            c.DeviceID = sorvane::prop::String(camera);
            c.Width = sorvane::prop::Int(640);
            c.Height = sorvane::prop::Int(480);
        },
        [](sorvane::MediaTrackConstraints& c) {
            c.ChannelCount = sorvane::prop::Int(1);
            c.SampleRate = sorvane::prop::Int(16000);
        },
        selector, manager);
    if (!stream) {
        std::fprintf(stderr, "no devices: %s\n", stream.error().text().c_str());
        return 1;
    }
    auto video = (*stream)->GetVideoTracks().at(0);
    auto audio = (*stream)->GetAudioTracks().at(0);

    auto log = trevanik::logger::Logger::NewLogger(nullptr, trevanik::logger::Level::Error,
                                                   trevanik::logger::Level::Error,
                                                   trevanik::logger::Level::Error, "");
    whep::Options whepOptions;
    whepOptions.maxSessions = args.places;
    // The viewers share this machine's address.
    whepOptions.maxSessionsPerAddress = args.places;
    auto handler = whep::Handler::New(log, nullptr, whepOptions);
    handler->SetTracks(video, audio);

    std::printf("viewers  cpu%%(total)  cpu%%/viewer  fps(min)  fps(mean)  POST->first frame ms\n");
    std::vector<Viewer> viewers;
    bool failed = false;
    for (int n = 1; n <= args.maxViewers; ++n) {
        PeerOptions options{PeerKind::Aiortc};
        options.prefix = peerPrefix;
        Viewer v{std::make_unique<PeerProcess>(options)};
        auto offer = v.peer->next("offer", 30s);
        if (!offer) {
            std::fprintf(stderr, "viewer %d made no offer\n", n);
            failed = true;
            break;
        }
        const std::string sdp = (*offer)["sdp"];
        if (run.quick && n == 1 &&
            !roomForEveryViewer(*handler, withoutCandidates(sdp), args.places)) {
            std::fprintf(stderr, "the full form's %d viewers would not all find room\n",
                         args.places);
            failed = true;
            break;
        }
        auto posted = Clock::now();
        auto answer = call(*handler, "POST", "/whep/", sdp);
        if (answer.status != 201) {
            std::fprintf(stderr, "POST answered %d: %s\n", answer.status, answer.body.c_str());
            failed = true;
            break;
        }
        v.peer->send({{"type", "answer"}, {"sdp", answer.body}});
        if (!v.peer->next("first-frame", 20s)) {
            std::fprintf(stderr, "viewer %d decoded nothing\n", n);
            failed = true;
            break;
        }
        auto firstFrame =
            std::chrono::duration_cast<std::chrono::milliseconds>(Clock::now() - posted);
        viewers.push_back(std::move(v));

        std::this_thread::sleep_for(args.settle);
        for (auto& w : viewers) w.lastFrames = framesOf(*w.peer);
        double cpu0 = cpuSeconds();
        auto t0 = Clock::now();
        std::this_thread::sleep_for(args.measured);
        double cpu = cpuSeconds() - cpu0;
        double wall = std::chrono::duration<double>(Clock::now() - t0).count();
        double minFps = 1e9, sumFps = 0;
        for (auto& w : viewers) {
            int frames = framesOf(*w.peer);
            double fps = (frames - w.lastFrames) / wall;
            minFps = std::min(minFps, fps);
            sumFps += fps;
        }
        double total = 100.0 * cpu / wall;
        std::printf("%7d  %11.1f  %11.1f  %8.1f  %9.1f  %20lld\n", n, total, total / n, minFps,
                    sumFps / n, static_cast<long long>(firstFrame.count()));
        std::fflush(stdout);
        if (minFps < 27.0) {
            std::printf("frames are late with %d viewers\n", n);
            break;
        }
    }
    for (auto& v : viewers) v.peer->send({{"type", "close"}});
    handler->Shutdown();
    for (const auto& t : {video, audio}) (void)t->Close();
    ::unlink(control);
    return failed ? 1 : 0;
}
