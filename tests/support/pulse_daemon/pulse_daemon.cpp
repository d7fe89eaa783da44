#include "tests/support/pulse_daemon/pulse_daemon.h"

#include <fcntl.h>
#include <pulse/error.h>
#include <pulse/simple.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <numbers>
#include <thread>
#include <vector>

namespace trevanik::testing {

namespace {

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

std::string tail(const std::string& path) {
    std::ifstream in(path);
    std::string text((std::istreambuf_iterator<char>(in)), {});
    return text.size() > 600 ? text.substr(text.size() - 600) : text;
}

}  // namespace

PulseDaemon::PulseDaemon() : socket_(dir_.file("native")) {
    const std::string binary = "/usr/bin/pulseaudio";
    if (!std::filesystem::exists(binary)) {
        failure_ = binary + " is not installed";
        return;
    }
    for (const char* sub : {"home", "runtime", "state"})
        std::filesystem::create_directory(dir_ / sub);
    const std::string script = dir_.file("default.pa");
    std::ofstream(script) << "load-module module-null-sink sink_name=" << kSink << "\n"
                          << "load-module module-native-protocol-unix socket=" << socket_
                          << " auth-anonymous=1\n";
    const std::string log = dir_.file("daemon.log");

    // Everything the child needs is prepared before fork: it only calls async-signal-safe
    // functions.
    std::vector<std::string> args = {binary,
                                     "--daemonize=no",
                                     "--exit-idle-time=-1",
                                     "-n",
                                     "-F",
                                     script,
                                     "--use-pid-file=false",
                                     "--log-target=stderr",
                                     "--disable-shm=yes"};
    std::vector<std::string> env = {"HOME=" + dir_.file("home"),
                                    "XDG_RUNTIME_DIR=" + dir_.file("runtime"),
                                    "PULSE_RUNTIME_PATH=" + dir_.file("runtime"),
                                    "PULSE_STATE_PATH=" + dir_.file("state"), "PATH=/usr/bin:/bin"};
    std::vector<char*> argv, envp;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    for (auto& e : env) envp.push_back(e.data());
    envp.push_back(nullptr);
    const int logFd = ::open(log.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    const int nullFd = ::open("/dev/null", O_RDONLY | O_CLOEXEC);

    const pid_t pid = ::fork();
    if (pid == 0) {
        ::setpgid(0, 0);
        ::dup2(nullFd, 0);
        ::dup2(logFd, 1);
        ::dup2(logFd, 2);
        ::close_range(3, ~0U, 0);
        ::execve(argv[0], argv.data(), envp.data());
        ::_exit(127);
    }
    ::close(logFd);
    ::close(nullFd);
    if (pid < 0) {
        failure_ = "fork failed";
        return;
    }
    pid_ = pid;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (std::chrono::steady_clock::now() < deadline) {
        if (answers(socket_)) return;
        int status = 0;
        if (::waitpid(pid_, &status, WNOHANG) == pid_) {
            pid_ = -1;
            failure_ = "pulseaudio exited at start: " + tail(log);
            return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    failure_ = "pulseaudio did not open its socket within 10 s: " + tail(log);
    ::kill(-pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
    pid_ = -1;
}

PulseDaemon::~PulseDaemon() {
    if (pid_ <= 0) return;
    ::kill(-pid_, SIGTERM);
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (::waitpid(pid_, nullptr, WNOHANG) == 0) {
        if (std::chrono::steady_clock::now() > deadline) {
            ::kill(-pid_, SIGKILL);
            ::waitpid(pid_, nullptr, 0);
            break;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
}

TonePlayer::TonePlayer(const std::string& server, const char* sink, double hz) {
    thread_ = std::thread([this, server, sink, hz] { play(server, sink, hz); });
}

TonePlayer::~TonePlayer() {
    stop_ = true;
    thread_.join();
}

std::string TonePlayer::waitPlaying() {
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (state_ == Starting && std::chrono::steady_clock::now() < deadline) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    if (state_ == Playing) return {};
    return state_ == Failed ? error_ : "the playback stream did not start";
}

void TonePlayer::play(const std::string& server, const char* sink, double hz) {
    const pa_sample_spec spec{PA_SAMPLE_FLOAT32NE, 48000, 1};
    // Half a second of tone queued at the server rides out a busy machine holding this thread or
    // the daemon back; with a few tens of milliseconds the stream ran dry and the sink (and so its
    // monitor) played holes of silence. The monitor's latency is the recording's own, whatever
    // this buffer holds.
    constexpr std::size_t kBufferBytes = 48000 * sizeof(float) / 2;
    pa_buffer_attr attr;
    attr.maxlength = std::uint32_t(-1);
    attr.tlength = kBufferBytes;
    attr.prebuf = std::uint32_t(-1);  // as much as tlength: playback starts on a full buffer
    attr.minreq = std::uint32_t(-1);
    attr.fragsize = std::uint32_t(-1);
    int error = 0;
    pa_simple* out = pa_simple_new(server.c_str(), "tone", PA_STREAM_PLAYBACK, sink, "tone", &spec,
                                   nullptr, &attr, &error);
    if (out == nullptr) {
        error_ = std::string("playback stream: ") + pa_strerror(error);
        state_ = Failed;
        return;
    }
    std::vector<float> block(480);
    std::size_t written = 0;
    double phase = 0;
    while (!stop_) {
        for (auto& v : block) {
            v = float(0.5 * std::sin(phase));
            phase += 2 * std::numbers::pi * hz / 48000;
        }
        if (pa_simple_write(out, block.data(), block.size() * sizeof(float), &error) < 0) {
            if (state_ == Starting) {
                error_ = std::string("playback: ") + pa_strerror(error);
                state_ = Failed;
            }
            break;
        }
        written += block.size() * sizeof(float);
        if (written >= kBufferBytes && state_ == Starting) state_ = Playing;
    }
    pa_simple_free(out);
}

}  // namespace trevanik::testing
