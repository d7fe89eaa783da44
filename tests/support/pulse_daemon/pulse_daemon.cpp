/*
 * Runs a private pulseaudio as a child process and plays a test tone into it. PulseDaemon writes a
 * startup script that loads a null sink and the native Unix protocol, then starts the daemon under
 * setpriv with an empty environment plus the given variables. It polls a readiness check and, if
 * that never passes, keeps the tail of the daemon's log as the failure text. TonePlayer drives a
 * threaded PulseAudio main loop: the context's ready state creates the playback stream, and the
 * stream's callbacks fill it with a sine and move the atomic state that waitPlaying polls.
 */
#include "tests/support/pulse_daemon/pulse_daemon.h"

#include <pulse/pulseaudio.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <vector>

#include "tests/support/wait/poll_until.h"

namespace trevanik::testing {

namespace {

// Opens a fresh socket, tries to connect and closes it at once; success means something is
// listening. The value-initialised address keeps sun_path's last byte zero even when the path is
// cut to fit.
bool answers(const std::string& path) {
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0) return false;
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    std::strncpy(address.sun_path, path.c_str(), sizeof address.sun_path - 1);
    const bool ok = ::connect(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0;
    ::close(fd);
    return ok;
}

// Whether pactl, run in that environment alone, reaches a server. It never starts one itself:
// `clientConfig` turns that off.
bool pactlReaches(const std::vector<std::string>& environment, const std::string& clientConfig) {
    // pactl sees only these variables plus the client config; its output is thrown away. A pactl
    // that has not ended within 10 s counts as not reaching a server.
    ChildOptions options;
    options.argv = {"/usr/bin/pactl", "info"};
    options.emptyEnvironment = true;
    options.setEnv = environment;
    options.setEnv.push_back("PULSE_CLIENTCONFIG=" + clientConfig);
    options.out = ChildOutput::null();
    options.err = ChildOutput::null();
    auto pactl = ChildProcess::start(options);
    if (!pactl) return false;
    const auto ended = pactl.value()->waitExit(std::chrono::seconds(10));
    return ended && ended->code == 0;
}

// Keeps the last 600 characters of the daemon log, enough to show why it failed without flooding
// the test message.
std::string tail(const std::string& path) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return text.size() > 600 ? text.substr(text.size() - 600) : text;
}

}  // namespace

// The subfolders exist before start so that the daemon's home, runtime and state files all stay
// inside the temporary folder.
PulseDaemon::PulseDaemon() : socket_(dir_.file("native")) {
    for (const char* sub : {"home", "runtime", "state"})
        std::filesystem::create_directory(dir_ / sub);
    start(
        "socket=" + socket_ + " auth-anonymous=1",
        {"HOME=" + dir_.file("home"), "XDG_RUNTIME_DIR=" + dir_.file("runtime"),
         "PULSE_RUNTIME_PATH=" + dir_.file("runtime"), "PULSE_STATE_PATH=" + dir_.file("state")},
        [&] { return answers(socket_); }, "open its socket");
}

// socket_ stays empty here, so server() returns "". The client config is written before start
// because the readiness check reads it.
PulseDaemon::PulseDaemon(std::vector<std::string> userEnvironment) {
    const std::string clientConfig = dir_.file("client.conf");
    std::ofstream(clientConfig) << "autospawn = no\n";
    start(
        "auth-anonymous=1", userEnvironment,
        [&] { return pactlReaches(userEnvironment, clientConfig); }, "answer pactl");
}

void PulseDaemon::start(const std::string& protocol, std::vector<std::string> environment,
                        const std::function<bool()>& ready, const std::string& waitedFor) {
    // When the binary is absent, daemon_ stays null, so running() is false.
    const std::string binary = "/usr/bin/pulseaudio";
    if (!std::filesystem::exists(binary)) {
        failure_ = binary + " is not installed";
        return;
    }
    // The daemon runs this script, so its only sink is kSink and its protocol module gets the
    // caller's arguments.
    const std::string script = dir_.file("default.pa");
    std::ofstream(script) << "load-module module-null-sink sink_name=" << kSink << "\n"
                          << "load-module module-native-protocol-unix " << protocol << "\n";
    const std::string log = dir_.file("daemon.log");

    // --daemonize=no keeps the daemon as this child, and --exit-idle-time=-1 keeps it alive with
    // no clients. Its stderr log lands in the same file as stdout.
    ChildOptions options;
    // A test process killed by its time-out runs no destructor: the daemon goes with it.
    options.argv = {"/usr/bin/setpriv",
                    "--pdeathsig",
                    "KILL",
                    "--",
                    binary,
                    "--daemonize=no",
                    "--exit-idle-time=-1",
                    "-n",
                    "-F",
                    script,
                    "--use-pid-file=false",
                    "--log-target=stderr",
                    "--disable-shm=yes"};
    options.emptyEnvironment = true;
    options.setEnv = std::move(environment);
    // Without this, the emptied environment would give the daemon no PATH.
    options.setEnv.push_back("PATH=/usr/bin:/bin");
    options.out = ChildOutput::toFile(log);
    options.err = ChildOutput::likeStandardOutput();
    auto started = ChildProcess::start(options);
    if (!started) {
        failure_ = started.error().text();
        return;
    }
    daemon_ = std::move(started.value());
    // Polling stops at readiness or at the daemon's exit, whichever comes first, within 10 s.
    // ready() is asked again afterwards, so a daemon that turns ready right at the deadline still
    // counts.
    pollFor([&] { return ready() || !daemon_->running(); }, std::chrono::seconds(10));
    if (ready()) return;
    // A daemon that is still running timed out; one that is gone exited. After the reset,
    // running() reports false.
    failure_ = daemon_->running() ? "pulseaudio did not " + waitedFor + " within 10 s: " + tail(log)
                                  : "pulseaudio exited at start: " + tail(log);
    daemon_.reset();
}

PulseDaemon::~PulseDaemon() {
    // Only a daemon that started is asked to end, with SIGTERM and up to 5 s.
    if (daemon_) daemon_->stop(SIGTERM, std::chrono::seconds(5));
}

// The tone is written from the main loop's thread whenever the server asks for more. Two
// seconds stay queued at the server, so a busy machine that holds this process back for a while
// does not let the stream run dry (the sink, and so its monitor, then plays silence). Early
// requests keep the sink's own latency at one request, not half the buffer: the monitor's
// recording then starts without a pause, and the whole buffer stays in the stream's queue however
// a recording changes the sink's latency.
TonePlayer::TonePlayer(const std::string& server, const char* sink, double hz)
    : sink_(sink), step_(2 * std::numbers::pi * hz / kRate) {
    // Each failure here goes through fail(), so waitPlaying returns its text. The destructor copes
    // with a half-built player because the pointers start null.
    loop_ = pa_threaded_mainloop_new();
    if (loop_ == nullptr) {
        fail("cannot make a main loop");
        return;
    }
    context_ = pa_context_new(pa_threaded_mainloop_get_api(loop_), "tone");
    if (context_ == nullptr || pa_threaded_mainloop_start(loop_) < 0) {
        fail("cannot start a main loop");
        return;
    }
    // The lock stops the loop thread from running the state callback before it is set and the
    // connect call has returned. PA_CONTEXT_NOAUTOSPAWN keeps the library from starting a daemon
    // of its own.
    pa_threaded_mainloop_lock(loop_);
    pa_context_set_state_callback(context_, &TonePlayer::contextState, this);
    if (pa_context_connect(context_, server.c_str(), PA_CONTEXT_NOAUTOSPAWN, nullptr) < 0) {
        fail(std::string("connect: ") + pa_strerror(pa_context_errno(context_)));
    }
    pa_threaded_mainloop_unlock(loop_);
}

// Disconnecting under the lock keeps the callbacks from running meanwhile. The loop is stopped
// only after unlocking, since it must not be stopped with its lock held.
TonePlayer::~TonePlayer() {
    if (loop_ == nullptr) return;
    pa_threaded_mainloop_lock(loop_);
    if (stream_ != nullptr) {
        pa_stream_disconnect(stream_);
        pa_stream_unref(stream_);
    }
    if (context_ != nullptr) {
        pa_context_disconnect(context_);
        pa_context_unref(context_);
    }
    pa_threaded_mainloop_unlock(loop_);
    pa_threaded_mainloop_stop(loop_);
    pa_threaded_mainloop_free(loop_);
}

std::string TonePlayer::waitPlaying() {
    // If the state is still Starting after 10 s, the message is the generic one. error_ can be
    // read here because it is written before state_ turns Failed.
    pollFor([this] { return state_ != Starting; }, std::chrono::seconds(10));
    if (state_ == Playing) return {};
    return state_ == Failed ? error_ : "the playback stream did not start";
}

// The first failure wins. Later failures, and any failure after Playing, leave the state and text
// unchanged.
void TonePlayer::fail(const std::string& error) {
    if (state_ != Starting) return;
    error_ = error;
    state_ = Failed;
}

// Runs on the loop thread. READY builds the stream and a bad state fails; the intermediate
// connecting states are ignored.
void TonePlayer::contextState(pa_context* context, void* self) {
    auto* player = static_cast<TonePlayer*>(self);
    const pa_context_state_t state = pa_context_get_state(context);
    if (state == PA_CONTEXT_READY) {
        player->connectStream();
    } else if (!PA_CONTEXT_IS_GOOD(state)) {
        player->fail(std::string("connection: ") + pa_strerror(pa_context_errno(context)));
    }
}

void TonePlayer::connectStream() {
    // The stream is mono, native-endian float at 48000 Hz, so one sample is 4 bytes.
    const pa_sample_spec options{PA_SAMPLE_FLOAT32NE, kRate, 1};
    stream_ = pa_stream_new(context_, "tone", &options, nullptr);
    if (stream_ == nullptr) {
        fail(std::string("playback stream: ") + pa_strerror(pa_context_errno(context_)));
        return;
    }
    pa_stream_set_write_callback(stream_, &TonePlayer::writable, this);
    // Started fires when the server actually begins playing, once the prebuffer is full.
    pa_stream_set_started_callback(
        stream_, [](pa_stream*, void* self) { static_cast<TonePlayer*>(self)->state_ = Playing; },
        this);
    pa_stream_set_underflow_callback(
        stream_, [](pa_stream*, void* self) { ++static_cast<TonePlayer*>(self)->underflows_; },
        this);
    pa_stream_set_state_callback(
        stream_,
        [](pa_stream* stream, void* self) {
            if (!PA_STREAM_IS_GOOD(pa_stream_get_state(stream))) {
                auto* player = static_cast<TonePlayer*>(self);
                player->fail(std::string("playback stream: ") +
                             pa_strerror(pa_context_errno(player->context_)));
            }
        },
        this);
    // tlength is 2 × 48000 × 4 = 384000 bytes, two seconds of mono float. The fields set to -1 are
    // left to the server.
    pa_buffer_attr attr;
    attr.maxlength = std::uint32_t(-1);
    attr.tlength = 2 * kRate * sizeof(float);
    attr.prebuf = std::uint32_t(-1);  // as much as tlength: playback starts on a full buffer
    attr.minreq = std::uint32_t(-1);
    attr.fragsize = std::uint32_t(-1);
    if (pa_stream_connect_playback(stream_, sink_, &attr, PA_STREAM_EARLY_REQUESTS, nullptr,
                                   nullptr) < 0) {
        fail(std::string("playback stream: ") + pa_strerror(pa_context_errno(context_)));
    }
}

// The server's byte count becomes samples: for example, 4096 bytes give 1024 floats. At 440 Hz the
// step is 2π·440/48000 ≈ 0.0576 rad. The phase is wrapped to [0, 2π) so it never grows large.
// block_ is reused between calls, and with no free callback pa_stream_write copies the data.
void TonePlayer::writable(pa_stream* stream, std::size_t bytes, void* self) {
    auto* player = static_cast<TonePlayer*>(self);
    std::vector<float>& block = player->block_;
    block.resize(bytes / sizeof(float));
    for (auto& v : block) {
        v = float(0.5 * std::sin(player->phase_));
        player->phase_ = std::fmod(player->phase_ + player->step_, 2 * std::numbers::pi);
    }
    if (pa_stream_write(stream, block.data(), block.size() * sizeof(float), nullptr, 0,
                        PA_SEEK_RELATIVE) < 0) {
        player->fail(std::string("playback: ") + pa_strerror(pa_context_errno(player->context_)));
    }
}

}  // namespace trevanik::testing
