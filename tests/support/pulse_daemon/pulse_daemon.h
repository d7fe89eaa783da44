// A PulseAudio daemon of a test's own: a null sink in a temporary folder, its socket private to
// the test and open without authentication. Tests play into the sink and record its monitor
// source as a real capture device.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <memory>
#include <string>
#include <thread>

#include "tests/support/temp_dir/temp_dir.h"

namespace trevanik::testing {

class PulseDaemon {
  public:
    // Starts the daemon and waits until its socket answers. When it cannot start, running()
    // is false and failure() says why.
    PulseDaemon();
    ~PulseDaemon();
    PulseDaemon(const PulseDaemon&) = delete;
    PulseDaemon& operator=(const PulseDaemon&) = delete;

    bool running() const { return pid_ > 0; }
    const std::string& failure() const { return failure_; }

    // "unix:<socket>", for the client library's server argument or PULSE_SERVER.
    std::string server() const { return "unix:" + socket_; }
    static constexpr const char* kSink = "testsink";
    static constexpr const char* kMonitor = "testsink.monitor";

  private:
    TempDir dir_;
    std::string socket_;
    std::string failure_;
    pid_t pid_ = -1;
};

// Plays a sine into a sink of a daemon from a thread of its own until it is destroyed.
class TonePlayer {
  public:
    TonePlayer(const std::string& server, const char* sink, double hz);
    ~TonePlayer();
    TonePlayer(const TonePlayer&) = delete;
    TonePlayer& operator=(const TonePlayer&) = delete;

    // Waits until the server holds a full buffer of the tone, and so plays it; the error text
    // when it cannot.
    std::string waitPlaying();

  private:
    void play(const std::string& server, const char* sink, double hz);

    enum State { Starting, Playing, Failed };
    std::atomic<bool> stop_{false};
    std::atomic<State> state_{Starting};
    std::string error_;  // written before state_ becomes Failed
    std::thread thread_;
};

}  // namespace trevanik::testing
