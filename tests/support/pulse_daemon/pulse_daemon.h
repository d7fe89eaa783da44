// A PulseAudio daemon of a test's own: a null sink in a temporary folder, its socket private to
// the test and open without authentication. Tests play into the sink and record its monitor
// source as a real capture device.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "tests/support/child_process/child_process.h"
#include "tests/support/temp_dir/temp_dir.h"

struct pa_context;
struct pa_stream;
struct pa_threaded_mainloop;

namespace trevanik::testing {

class PulseDaemon {
  public:
    // Starts the daemon and waits until its socket answers. When it cannot start, running()
    // is false and failure() says why.
    PulseDaemon();
    // A user's own daemon where the environment names no runtime folder, as for a service user
    // without a login session: started with `userEnvironment` alone ("NAME=value": HOME, TMPDIR
    // and the like; no XDG_RUNTIME_DIR), so that its socket goes where the client library looks
    // for that user in that environment. Ready once `pactl` in the same environment reaches it.
    explicit PulseDaemon(std::vector<std::string> userEnvironment);
    ~PulseDaemon();
    PulseDaemon(const PulseDaemon&) = delete;
    PulseDaemon& operator=(const PulseDaemon&) = delete;

    bool running() const { return daemon_ != nullptr; }
    const std::string& failure() const { return failure_; }

    // "unix:<socket>", for the client library's server argument or PULSE_SERVER; empty for a
    // user's own daemon.
    std::string server() const { return socket_.empty() ? "" : "unix:" + socket_; }
    static constexpr const char* kSink = "testsink";
    static constexpr const char* kMonitor = "testsink.monitor";

  private:
    // Starts the daemon with a null sink and the native protocol loaded with `protocol`'s
    // arguments, in `environment` alone, and waits until `ready` holds; `waitedFor` says what
    // `ready` checks.
    void start(const std::string& protocol, std::vector<std::string> environment,
               const std::function<bool()>& ready, const std::string& waitedFor);

    TempDir dir_;
    std::string socket_;
    std::string failure_;
    std::unique_ptr<ChildProcess> daemon_;
};

// Plays a sine into a sink of a daemon until it is destroyed.
class TonePlayer {
  public:
    TonePlayer(const std::string& server, const char* sink, double hz);
    ~TonePlayer();
    TonePlayer(const TonePlayer&) = delete;
    TonePlayer& operator=(const TonePlayer&) = delete;

    // Waits until the server plays the tone; the error text when it cannot.
    std::string waitPlaying();

    // How often the stream ran dry at the server, so that the sink played silence.
    int underflows() const { return underflows_; }

  private:
    static constexpr std::uint32_t kRate = 48000;

    static void contextState(pa_context* context, void* self);
    static void writable(pa_stream* stream, std::size_t bytes, void* self);
    void connectStream();
    void fail(const std::string& error);

    enum State { Starting, Playing, Failed };
    std::atomic<State> state_{Starting};
    std::atomic<int> underflows_{0};
    std::string error_;  // written before state_ becomes Failed
    const char* const sink_;
    const double step_;  // radians per sample
    double phase_ = 0;
    std::vector<float> block_;
    pa_threaded_mainloop* loop_ = nullptr;
    pa_context* context_ = nullptr;
    pa_stream* stream_ = nullptr;
};

}  // namespace trevanik::testing
