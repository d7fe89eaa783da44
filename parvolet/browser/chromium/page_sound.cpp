#include "parvolet/browser/chromium/page_sound.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "base/os_error.h"
#include "platform/linux/process/process.h"

namespace parvolet::browser::chromium {

namespace {

using trevanik::Error;
using trevanik::osErrorText;

constexpr const char* sinkName = "page";
int64_t steadyMs() {
    return std::chrono::duration_cast<std::chrono::milliseconds>(
               std::chrono::steady_clock::now().time_since_epoch())
        .count();
}

}  // namespace

trevanik::Result<std::unique_ptr<PageSound>> PageSound::start(PageSoundOptions options) {
    // Sound comes 10 ms at a time.
    if (options.sampleRate < 100 || options.channels < 1) {
        return Error("sound server: no format: " + std::to_string(options.sampleRate) + " Hz, " +
                     std::to_string(options.channels) + " channels");
    }
    std::unique_ptr<PageSound> sound(new PageSound());
    const std::string socket = options.folder + "/sound";
    sound->address = "unix:" + socket;
    struct stat folder {};
    if (::stat(options.folder.c_str(), &folder) != 0 || (folder.st_mode & 077) != 0) {
        return Error("sound server: " + options.folder + " is not a folder of this user's only");
    }
    platform::process::OutputTail lastWords;
    platform::process::StartOptions startOptions;
    startOptions.environment = options.environment;
    startOptions.environment.push_back("XDG_RUNTIME_DIR=" + options.folder);
    // Neither looks for a server or a cookie on the caller's X display.
    startOptions.environment.push_back("DISPLAY=");
    // A run that is killed outright takes its server along.
    startOptions.parentDeathSignal = SIGTERM;
    std::string error;
    sound->server = platform::process::Child::start(
        options.program,
        {"--daemonize=no", "-n", "--exit-idle-time=-1", "--use-pid-file=no",
         "--disallow-module-loading", "--log-target=stderr",
         // Anyone who can reach the socket may play and record: only this user can reach it.
         "--load=module-native-protocol-unix auth-anonymous=1 socket=" + socket,
         std::string("--load=module-null-sink sink_name=") + sinkName + " rate=" +
             std::to_string(options.sampleRate) + " channels=" + std::to_string(options.channels)},
        lastWords.sink(), error, startOptions);
    if (!sound->server) return Error("sound server: start " + options.program + ": " + error);
    const auto deadline = std::chrono::steady_clock::now() + options.startLimit;
    while (::access(socket.c_str(), F_OK) != 0) {
        if (options.interrupted && options.interrupted()) {
            return Error("sound server: interrupted while it started");
        }
        if (sound->server->waitExit(std::chrono::milliseconds(20))) {
            const std::string said = lastWords.lastLine();
            return Error("sound server: " + options.program + " ended before it took connections" +
                         (said.empty() ? std::string() : ": " + said));
        }
        if (std::chrono::steady_clock::now() > deadline) {
            return Error("sound server: " + options.program + " made no socket within " +
                         std::to_string(options.startLimit.count()) + " ms");
        }
    }
    // The recorder writes the sink's sound, as 32-bit float frames, into a pipe of this side's.
    int pipeEnds[2];
    if (::pipe2(pipeEnds, O_CLOEXEC) != 0)
        return Error("sound server: pipe: " + osErrorText(errno));
    platform::process::StartOptions recorderOptions;
    recorderOptions.environment = startOptions.environment;
    recorderOptions.descriptors = {pipeEnds[1]};
    recorderOptions.parentDeathSignal = SIGTERM;
    sound->recorder = platform::process::Child::start(
        options.recorder,
        {"--server=" + sound->address, std::string("--device=") + sinkName + ".monitor",
         "--format=float32le", "--rate=" + std::to_string(options.sampleRate),
         "--channels=" + std::to_string(options.channels), "--latency-msec=10", "--raw",
         "/dev/fd/3"},
        lastWords.sink(), error, recorderOptions);
    ::close(pipeEnds[1]);
    if (!sound->recorder) {
        ::close(pipeEnds[0]);
        return Error("sound server: start " + options.recorder + ": " + error);
    }
    sound->options = std::move(options);
    // The sink hands over its first sound only once its first block has gone by, which takes
    // up to two seconds after the server's start. The stream begins now, with silence: the sound
    // that comes later keeps its place on the clock, and what lies before it is silent.
    sound->beginWithSilence();
    PageSound* self = sound.get();
    sound->tasks.spawn("page sound",
                       [self, fd = pipeEnds[0]](std::stop_token) { self->readSound(fd); });
    return sound;
}

PageSound::~PageSound() {
    // The recorder's end closes the pipe, which ends the reading thread.
    if (recorder) recorder->collect();
    tasks.stop(std::chrono::seconds(1));
    if (server) {
        std::string ignored;
        if (server->signalGroup(SIGTERM, ignored))
            server->waitExit(std::chrono::milliseconds(1000));
        server->collect();
    }
}

void PageSound::readSound(int fd) {
    // 10 ms of sound at a time; the recorder's end ends the pipe, and with it this loop.
    std::vector<float> period(static_cast<size_t>(options.sampleRate / 100) * options.channels);
    const size_t periodBytes = period.size() * sizeof(float);
    size_t filled = 0;
    for (;;) {
        const ssize_t n =
            ::read(fd, reinterpret_cast<char*>(period.data()) + filled, periodBytes - filled);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) break;
        filled += static_cast<size_t>(n);
        if (filled < periodBytes) continue;
        onData(period.data(), static_cast<uint32_t>(period.size() / options.channels));
        filled = 0;
    }
    ::close(fd);
}

void PageSound::beginWithSilence() {
    const int frames = options.sampleRate / 100;
    if (options.onStarted) options.onStarted(options.channels, options.sampleRate, frames);
    firstMs = steadyMs();
    const std::vector<float> silence(static_cast<size_t>(frames) * options.channels, 0.0f);
    onData(silence.data(), frames);
}

void PageSound::onData(const float* interleaved, uint32_t frames) {
    if (frames == 0 || interleaved == nullptr) return;
    const int64_t nowMs = steadyMs();
    const int64_t periodMs = int64_t{frames} * 1000 / options.sampleRate;
    int64_t ptsMs = firstMs + framesSeen * 1000 / options.sampleRate;
    // From its first sound on the sink's sound is counted, not stamped with the time it comes:
    // the sink plays on the clock and the server keeps what the recorder has not read yet, so
    // sound that comes late on a starved machine arrives whole, in a burst. Stamped with its
    // coming, it would run ahead of the clock by every such wait.
    if (!placed && framesSeen > 0) {
        placed = true;
        if (nowMs - periodMs - ptsMs > options.firstSoundLateMs) {
            firstMs += nowMs - periodMs - ptsMs;
            ptsMs = nowMs - periodMs;
        }
    }
    framesSeen += frames;
    planes.resize(size_t{frames} * options.channels);
    for (uint32_t i = 0; i < frames; ++i) {
        for (int c = 0; c < options.channels; ++c)
            planes[c * frames + i] = interleaved[i * options.channels + c];
    }
    planePointers.resize(static_cast<size_t>(options.channels));
    for (int c = 0; c < options.channels; ++c)
        planePointers[c] = planes.data() + static_cast<size_t>(c) * frames;
    if (options.onPacket) options.onPacket(planePointers.data(), static_cast<int>(frames), ptsMs);
}

}  // namespace parvolet::browser::chromium
