#include "backend/webserver/internal/sourcepreview/session.h"

#include <signal.h>

#include <cerrno>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/core.h>

#include "backend/webserver/internal/sourcepreview/folders.h"
#include "backend/webserver/internal/sourcepreview/limited_writer.h"
#include "backend/webserver/internal/sourcepreview/step_filter.h"
#include "backend/webserver/redact.h"
#include "base/gotime.h"
#include "base/os_error.h"
#include "platform/linux/process/process.h"

namespace trevanik::webserver::sourcepreview {

namespace fs = std::filesystem;

namespace {

constexpr const char* kAutoStopReason = "Preview automatically stopped after 30 seconds";
constexpr std::size_t kStderrTail = 1024;

}  // namespace

// The running child, its start time and the kept standard error.
struct ProcessHandle {
    std::unique_ptr<platform::process::Child> Cmd;
    pid_t PID = 0;
    TimerSource::TimePoint StartedAt;
    std::shared_ptr<LimitedWriter> StderrBuf;
    std::shared_ptr<StepFilter> Output;  // what goes into StderrBuf, and the run's step
};

namespace {

// Spawns the companion: exactly the source address and the folder, nothing else. `onExit` hears
// of the child's end once the tail holds all it wrote.
Result<std::unique_ptr<ProcessHandle>> spawnProcess(const std::string& program,
                                                    const std::string& sourceURI,
                                                    const fs::path& folder,
                                                    std::shared_ptr<StepFilter>& output,
                                                    platform::process::ExitNotice onExit,
                                                    TimerSource::TimePoint now) {
    auto tail = std::make_shared<LimitedWriter>(kStderrTail);
    output = std::make_shared<StepFilter>(tail);
    std::string error;
    auto child = platform::process::Child::start(
        program, {sourceURI, folder.string()},
        [output](std::string_view bytes) { output->Write(bytes); }, error,
        // A companion that outlived trevanik would go on writing previews nobody plays: the
        // preview's thread, which collects it, ends only with trevanik or after collecting it.
        // The hang-up is the companion's news that trevanik has gone, which it may get once for
        // every thread of a trevanik that ends: unlike a repeated terminate request, never an
        // order to end at once.
        {.onExit =
             [output, onExit = std::move(onExit)] {
                 output->Finish();
                 if (onExit) onExit();
             },
         .parentDeathSignal = SIGHUP});
    if (!child) return Error::wrap("failed to start process", Error(error));
    auto handle = std::make_unique<ProcessHandle>();
    handle->PID = child->pid();
    handle->Cmd = std::move(child);
    handle->StartedAt = now;
    handle->StderrBuf = std::move(tail);
    handle->Output = output;
    return handle;
}

// The message to the operator, followed by the child's error output when there is any: with
// addresses redacted, and a first line cut by the trimming left out, since a cut address can no
// longer be recognised.
std::string withStderr(std::string message, const std::shared_ptr<StepFilter>& output) {
    if (!output) return message;
    const std::shared_ptr<LimitedWriter>& tail = output->tail();
    std::string text = tail->text();
    if (tail->cutMidLine()) {
        auto nl = text.find('\n');
        text = nl == std::string::npos ? "" : text.substr(nl + 1);
    }
    if (text.empty()) return message;
    return message + "\nStderr: " + redactText(text);
}

// True once the playlist names a segment; a playlist not there yet or unreadable is not ready.
bool playlistHasSegments(const logger::LoggerPtr& log, const PreviewInfo& info,
                         const fs::path& playlist) {
    const std::uint64_t previewID = info.PreviewID;
    std::error_code ec;
    if (!fs::exists(playlist, ec)) return false;
    std::ifstream in(playlist, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    if (!in) {
        log->ClientDebug({info.Address}, "Error reading playlist", "previewID", previewID, "error",
                         Error(osErrorText(errno)));
        return false;
    }
    if (content.str().find("#EXTINF:") != std::string::npos) return true;
    log->ClientDebug({info.Address}, "Playlist exists but has no segments yet, waiting...",
                     "previewID", previewID);
    return false;
}

}  // namespace

SessionSetup::SessionSetup(logger::LoggerPtr logger, SessionPeriods periods,
                           std::shared_ptr<TimerSource> timers)
    : logger(std::move(logger)),
      periods(periods),
      timers(std::move(timers)),
      endedEarly(clockOf(this->timers)),
      timedOut(clockOf(this->timers)) {}

Session::Session(const SessionSetup& setup, PreviewInfo info, Callbacks callbacks, Owner owner)
    : setup_(setup),
      info_(std::move(info)),
      callbacks_(std::move(callbacks)),
      owner_(std::move(owner)) {}

Session::~Session() = default;

Status Session::start() {
    try {
        thread_ = std::jthread([this](std::stop_token stop) { run(std::move(stop)); });
        stopSource_ = thread_.get_stop_source();
    } catch (const std::system_error& e) {
        return Error(fmt::format("failed to start preview thread: {}", e.what()));
    }
    return {};
}

void Session::stop() {
    setup_.logger->ClientDebug({info_.Address}, "Stopping preview", "previewID", info_.PreviewID,
                               "connectionID", info_.ConnectionID, "remoteAddr", info_.RemoteAddr);
    // Under the lock: a message being delivered is out before this returns, and none follows.
    std::lock_guard lock(mu_);
    stopSource_.request_stop();
}

void Session::join() {
    if (thread_.joinable()) thread_.join();
}

bool Session::finished() const {
    return finished_.load();
}

bool Session::deliver(const std::stop_token& stop,
                      const std::function<void(const std::string&)>& callback,
                      const std::string& text) {
    std::lock_guard lock(mu_);
    if (stop.stop_requested()) return false;
    if (callback) callback(text);
    return true;
}

Session::Wake Session::waitUntil(TimerSource::TimePoint t, const std::stop_token& stop,
                                 bool orChildEnd) {
    std::unique_lock lock(mu_);
    setup_.timers->waitUntil(lock, cv_, stop, t, [&] { return orChildEnd && childEnded_; });
    if (stop.stop_requested()) return Wake::Stopped;
    return orChildEnd && childEnded_ ? Wake::ChildEnded : Wake::Time;
}

void Session::markChildEnded() {
    {
        std::lock_guard lock(mu_);
        childEnded_ = true;
    }
    cv_.notify_all();
}

void Session::releasePlace() {
    if (placeReleased_) return;
    placeReleased_ = true;
    if (owner_.childGone) owner_.childGone(*this);
}

void Session::run(std::stop_token stop) {
    const std::uint64_t n = info_.PreviewID;
    try {
        runChild(stop);
    } catch (const std::exception& e) {
        setup_.logger->ClientError({info_.Address}, "Preview processing panic", "previewID", n,
                                   "remoteAddr", info_.RemoteAddr, "panic", std::string(e.what()));
        try {
            deliver(stop, callbacks_.onError, fmt::format("internal error: {}", e.what()));
            // Unlike a plain unregistering, the child and its folder go too: nothing else would
            // ever stop them.
            if (owner_.ended) owner_.ended(*this);
            (void)teardown();
        } catch (...) {
        }
    }
    releasePlace();  // when no teardown released it
    finished_.store(true);
}

void Session::runChild(std::stop_token stop) {
    const std::uint64_t n = info_.PreviewID;
    if (stop.stop_requested()) {
        (void)teardown();  // stopped before it began: no child to start
        return;
    }
    setup_.logger->ClientDebug({info_.Address}, "Spawning parvolet process", "previewID", n,
                               "remoteAddr", info_.RemoteAddr);
    std::shared_ptr<StepFilter> output;
    // The child is collected on this thread, before the session can go, which ends the copier
    // that tells of the child's end.
    auto spawned = spawnProcess(
        setup_.parvoletPath, info_.SourceURI, info_.TempDir, output, [this] { markChildEnded(); },
        setup_.timers->now());
    if (!spawned.ok()) {
        setup_.logger->ClientError({info_.Address}, "Failed to spawn process", "error",
                                   spawned.error(), "previewID", n, "remoteAddr", info_.RemoteAddr);
        deliver(stop, callbacks_.onError,
                withStderr("failed to spawn process: " + spawned.error().text(), output));
        // The folder stays until the preview folder is removed at shutdown.
        if (owner_.ended) owner_.ended(*this);
        return;
    }
    setup_.logger->ClientDebug({info_.Address}, "Process spawned", "previewID", n, "pid",
                               spawned.value()->PID, "remoteAddr", info_.RemoteAddr);
    {
        std::lock_guard lock(mu_);
        process_ = std::move(spawned.value());
    }
    const Outcome outcome = watch(stop, output);
    // Only this preview: the connection may have a newer one by now.
    if (outcome != Outcome::StoppedFromOutside && owner_.ended) owner_.ended(*this);
    Status st = teardown();
    if (!st.ok() && outcome == Outcome::AutoStopped) {
        setup_.logger->ClientError({info_.Address}, "Failed to stop preview on timeout",
                                   "previewID", n, "error", st.error());
    }
}

Session::Outcome Session::watch(std::stop_token stop, const std::shared_ptr<StepFilter>& output) {
    const std::uint64_t n = info_.PreviewID;
    const SessionPeriods& periods = setup_.periods;
    // Look at the playlist on a fixed beat until the first segment entry shows up; a child that
    // ends meanwhile has its playlist looked at once more at once.
    const fs::path playlist = info_.TempDir / "playlist.m3u8";
    const auto start = setup_.timers->now();
    const auto deadline = start + periods.readyTimeout;
    bool ready = false;
    bool ended = false;
    for (int tick = 1; !ready && !ended; ++tick) {
        const auto at = start + tick * periods.pollInterval;
        const bool isTick = at <= deadline;
        const auto wake = waitUntil(isTick ? at : deadline, stop, true);
        if (wake == Wake::Stopped) return Outcome::StoppedFromOutside;
        if (wake == Wake::Time && !isTick) break;
        ended = wake == Wake::ChildEnded;
        ready = playlistHasSegments(setup_.logger, info_, playlist);
    }

    if (!ready) {
        std::string message;
        if (ended) {
            setup_.logger->Rarely(logger::Level::Error, setup_.endedEarly,
                                  "Preview process exited before it was ready", "previewID", n,
                                  "remoteAddr", info_.RemoteAddr);
            message = withStderr("parvolet exited before the preview was ready", output);
        } else {
            setup_.logger->Rarely(logger::Level::Error, setup_.timedOut, "Preview timeout",
                                  "previewID", n, "remoteAddr", info_.RemoteAddr, "timeout",
                                  periods.readyTimeout);
            // A page run tells its steps: where it was says what it waited for.
            const std::string step = redactText(output->step());
            message = withStderr(
                fmt::format("preview generation timed out after {}. Playlist file was not "
                            "created.{}",
                            durationString(periods.readyTimeout),
                            step.empty() ? "" : " Last step: " + step + "."),
                output);
        }
        return deliver(stop, callbacks_.onError, message) ? Outcome::Failed
                                                          : Outcome::StoppedFromOutside;
    }

    const std::string hlsURL = fmt::format("/hls/preview-{}/playlist.m3u8", n);
    setup_.logger->ClientInfo({info_.Address}, "Preview ready", "previewID", n, "remoteAddr",
                              info_.RemoteAddr, "hlsURL", hlsURL);
    if (!deliver(stop, callbacks_.onReady, hlsURL)) return Outcome::StoppedFromOutside;

    // The automatic stop: a stop by any other way wakes this wait.
    if (waitUntil(setup_.timers->now() + periods.maxRuntime, stop, false) == Wake::Stopped) {
        return Outcome::StoppedFromOutside;
    }
    setup_.logger->ClientInfo({info_.Address}, "Preview auto-stopped after maximum runtime",
                              "previewID", n, "connectionID", info_.ConnectionID, "runtime",
                              periods.maxRuntime);
    if (!deliver(stop, callbacks_.onStopped, kAutoStopReason)) {
        return Outcome::StoppedFromOutside;
    }
    if (waitUntil(setup_.timers->now() + periods.stopDelay, stop, false) == Wake::Stopped) {
        return Outcome::StoppedFromOutside;
    }
    return Outcome::AutoStopped;
}

Status Session::teardown() {
    std::unique_ptr<ProcessHandle> p;
    {
        std::lock_guard lock(mu_);
        p = std::move(process_);
    }
    if (p) killProcess(*p);
    // With its child gone the preview no longer counts against the limit; its folder is only
    // files.
    releasePlace();
    if (Status st = removeAll(info_.TempDir); !st.ok()) {
        setup_.logger->ClientWarn({info_.Address}, "Failed to remove temp directory", "path",
                                  info_.TempDir.string(), "error", st.error());
        return st;
    }
    setup_.logger->ClientDebug({info_.Address}, "Preview stopped and cleaned up", "previewID",
                               info_.PreviewID);
    return {};
}

void Session::killProcess(ProcessHandle& p) {
    setup_.logger->ClientDebug({info_.Address}, "Killing process", "pid", p.PID);
    std::string error;
    if (!p.Cmd->signalGroup(SIGTERM, error)) {
        setup_.logger->ClientWarn({info_.Address}, "Failed to send SIGTERM", "pid", p.PID, "error",
                                  Error(error));
    }
    // Not woken by the stop: the stop is what brought the session here.
    const auto graceEnds = setup_.timers->now() + setup_.periods.killGrace;
    if (waitUntil(graceEnds, std::stop_token(), true) == Wake::ChildEnded) {
        setup_.logger->ClientDebug({info_.Address}, "Process terminated gracefully", "pid", p.PID);
    } else {
        setup_.logger->ClientWarn(
            {info_.Address}, "Process did not terminate gracefully, sending SIGKILL", "pid", p.PID);
    }
    // Kills whatever is left in the group and waits, without limit, for the exit.
    p.Cmd->collect();
}

}  // namespace trevanik::webserver::sourcepreview
