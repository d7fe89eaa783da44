/*
 * Synthetic device behaviour is resolved from text and paced on a thread of its own. The
 * environment variable switches the devices on and, when it holds an absolute path, names a
 * control file. behaviourOf parses a device's default words into a Behaviour, then applies the
 * last control-file line for that device on top, and prints every word it could not parse as one
 * line on standard error. Ticker then calls a callback once per period until it is destroyed;
 * start must come before any tick.
 */
#include "platform/linux/synthetic/synthetic.h"

#include <unistd.h>

#include <charconv>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <sstream>
#include <system_error>

namespace platform::synthetic {

namespace {

// Strips spaces, tabs and carriage returns at both ends; a line of nothing but those gives an
// empty string.
std::string trim(const std::string& s) {
    const auto first = s.find_first_not_of(" \t\r");
    if (first == std::string::npos) return {};
    const auto last = s.find_last_not_of(" \t\r");
    return s.substr(first, last - first + 1);
}

// The whole text must be a decimal number above zero: "", "0", "-3", "5x" and values too big for
// int give false and leave `out` untouched.
bool parsePositive(const std::string& text, int& out) {
    int value = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), value);
    if (ec != std::errc() || end != text.data() + text.size() || value <= 0) return false;
    out = value;
    return true;
}

}  // namespace

bool enabled() {
    const char* value = std::getenv(kEnvironmentVariable);
    // Any value other than empty or exactly "0" switches the devices on, so "1" lists them without
    // naming a control file.
    return value != nullptr && value[0] != '\0' && std::string(value) != "0";
}

std::optional<std::string> controlFile() {
    const char* value = std::getenv(kEnvironmentVariable);
    // Only a value starting with '/' counts as a path.
    if (value == nullptr || value[0] != '/') return std::nullopt;
    return std::string(value);
}

Behaviour parseWords(const std::string& words, Behaviour behaviour, std::string& error) {
    std::istringstream in(words);
    std::string word;
    while (in >> word) {
        const auto eq = word.find('=');
        const std::string key = word.substr(0, eq);
        const std::string value = eq == std::string::npos ? std::string() : word.substr(eq + 1);
        int number = 0;
        // Mode words must match whole, while valued words match on the part before '='. "fps=abc"
        // or a bare "fps" therefore falls through to the unknown-word branch. Example:
        // "stall-after=5 fps=30" gives StallAfter, stallAfter 5, fps 30.
        if (word == "healthy") {
            behaviour.mode = Mode::Healthy;
        } else if (word == "silent") {
            behaviour.mode = Mode::Silent;
        } else if (word == "fail-open") {
            behaviour.mode = Mode::FailOpen;
        } else if (word == "fail-record") {
            behaviour.mode = Mode::FailRecord;
        } else if (key == "stall-after" && parsePositive(value, number)) {
            behaviour.mode = Mode::StallAfter;
            behaviour.stallAfter = number;
        } else if (key == "fps" && parsePositive(value, number)) {
            behaviour.fps = number;
        } else if (key == "tone" && parsePositive(value, number)) {
            behaviour.toneHz = number;
        } else {
            // Each bad word is appended to `error`, separated by ", ", so words from both the
            // default and the control line end up in one report.
            if (!error.empty()) error += ", ";
            error += "unknown word \"" + word + "\"";
        }
    }
    return behaviour;
}

std::optional<std::string> controlWords(const std::string& controlText, const std::string& name) {
    std::optional<std::string> found;
    std::istringstream in(controlText);
    std::string line;
    while (std::getline(in, line)) {
        const std::string t = trim(line);
        if (t.empty() || t[0] == '#') continue;
        // Device names may hold colons of their own; the last one separates the words.
        const auto colon = t.rfind(':');
        if (colon == std::string::npos) continue;
        // Every matching line overwrites `found`, which is how the last line wins. For "Synthetic
        // Camera: stall-after=5" the name is "Synthetic Camera" and the words are "stall-after=5".
        if (trim(t.substr(0, colon)) == name) found = trim(t.substr(colon + 1));
    }
    return found;
}

Behaviour behaviourOf(const std::string& name, const std::string& defaultWords) {
    std::string error;
    // Control words are applied over the defaults rather than replacing them, so a line holding
    // only "fps=10" keeps the mode the name gave. A file that cannot be opened is passed over
    // silently.
    Behaviour behaviour = parseWords(defaultWords, Behaviour{}, error);
    if (const auto path = controlFile()) {
        std::ifstream file(*path);
        if (file) {
            std::ostringstream text;
            text << file.rdbuf();
            if (const auto words = controlWords(text.str(), name)) {
                behaviour = parseWords(*words, behaviour, error);
            }
        }
    }
    if (!error.empty()) {
        const std::string line = "synthetic device \"" + name + "\": " + error + "\n";
        // Written straight to the descriptor in one call; its result is not used.
        [[maybe_unused]] auto n = ::write(STDERR_FILENO, line.data(), line.size());
    }
    return behaviour;
}

Ticker::~Ticker() {
    {
        // Setting stop_ under the mutex means run either sees it before waiting or is woken by the
        // notify below, so the stop is never missed.
        std::lock_guard lock(mu_);
        stop_ = true;
    }
    cv_.notify_all();
    if (thread_.joinable()) thread_.join();
}

bool Ticker::start(std::chrono::nanoseconds period, std::function<void(std::uint64_t)> tick) {
    // Set before the thread exists, so run always sees the callback.
    tick_ = std::move(tick);
    try {
        thread_ = std::thread([this, period] { run(period); });
    } catch (const std::system_error&) {
        return false;
    }
    return true;
}

void Ticker::run(std::chrono::nanoseconds period) {
    using Clock = std::chrono::steady_clock;
    auto next = Clock::now() + period;
    for (std::uint64_t n = 0;; ++n) {
        {
            std::unique_lock lock(mu_);
            // wait_until returns the predicate's value, and true means the destructor asked to
            // stop. The lock is released before tick_ runs, and join waits for any tick still
            // running.
            if (cv_.wait_until(lock, next, [this] { return stop_; })) return;
        }
        next += period;
        // If ticks ran late, the schedule is reset instead of replaying each missed period. With a
        // 33 ms period, tick 0 starting at 33 and lasting until 233: the wait for 66 returns at
        // once and next becomes 99. Since 233 > 132, next is reset to 233 and tick 1 runs. Tick 2
        // follows at once, and tick 3 waits for 266.
        if (Clock::now() > next + period) next = Clock::now();
        tick_(n);
    }
}

}  // namespace platform::synthetic
