// Synthetic capture devices for machines without a camera or microphone (tests, demos).
//
// They are listed only when the environment variable TREVANIK_SYNTHETIC_DEVICES is set to a value
// other than "" or "0". Each synthetic device has a fixed name, and the name carries its default
// behaviour, for example "Synthetic Camera (stall)". When the variable holds an absolute path,
// that file is a control file, read again at every open of a synthetic device, so a running
// program can be given a stalling camera for one capture and a healthy one for the next:
//
//   # lines "<device name>: <words>"; the last line for a device wins
//   Synthetic Camera: stall-after=5 fps=30
//   Synthetic Microphone: tone=1000
//
// Words (a device without a line, or a missing file, keeps its name's behaviour):
//   healthy         delivers frames or chunks at its fixed rate
//   stall-after=N   delivers N frames or chunks, then nothing until it is closed
//   silent          opens and starts, but never delivers
//   fail-open       opening fails (cameras: reading the capture capabilities)
//   fail-record     starting the capture fails
//   fps=N           frame rate of a camera (default 30)
//   tone=HZ         sine frequency of a microphone (default 440)
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace platform::synthetic {

inline constexpr const char* kEnvironmentVariable = "TREVANIK_SYNTHETIC_DEVICES";

// A synthetic device: its name and the words of its default behaviour.
struct Device {
    const char* name;
    const char* words;
};

enum class Mode { Healthy, StallAfter, Silent, FailOpen, FailRecord };

struct Behaviour {
    Mode mode = Mode::Healthy;
    int stallAfter = 0;  // items delivered before a stall (Mode::StallAfter)
    int fps = 30;
    int toneHz = 440;

    // Whether item `n` (from 0) is delivered.
    bool delivers(std::uint64_t n) const {
        return mode == Mode::Healthy || (mode == Mode::StallAfter && n < std::uint64_t(stallAfter));
    }
};

// Whether synthetic devices are listed in this process.
bool enabled();

// The control file named by the variable, when it names one.
std::optional<std::string> controlFile();

// Applies the words of one control line to `behaviour`. Unknown words are reported in `error`
// and skipped.
Behaviour parseWords(const std::string& words, Behaviour behaviour, std::string& error);

// The words of the last line for `name` in the text of a control file, if there is one.
std::optional<std::string> controlWords(const std::string& controlText, const std::string& name);

// The behaviour of the device `name` right now: its default words, then the control file's line
// for it, if any. Problems in the control file are printed on standard error.
Behaviour behaviourOf(const std::string& name, const std::string& defaultWords);

// Calls `tick(n)` for n = 0, 1, 2, ... once per period on a thread of its own, at the real-time
// pace: after a late tick the schedule restarts from now instead of catching up in a burst.
// Destroying it stops the thread; no tick runs once the destructor has returned.
class Ticker {
  public:
    Ticker() = default;
    ~Ticker();
    Ticker(const Ticker&) = delete;
    Ticker& operator=(const Ticker&) = delete;

    // False when the thread cannot be made. Call once.
    bool start(std::chrono::nanoseconds period, std::function<void(std::uint64_t n)> tick);

  private:
    void run(std::chrono::nanoseconds period);

    std::function<void(std::uint64_t)> tick_;
    std::mutex mu_;
    std::condition_variable cv_;
    bool stop_ = false;
    std::thread thread_;
};

}  // namespace platform::synthetic
