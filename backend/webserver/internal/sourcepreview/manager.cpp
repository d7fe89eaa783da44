#include "backend/webserver/internal/sourcepreview/manager.h"

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/core.h>

#include "backend/webserver/internal/sourcepreview/find_parvolet.h"
#include "backend/webserver/internal/sourcepreview/folders.h"
#include "backend/webserver/internal/sourcepreview/limited_writer.h"
#include "backend/webserver/redact.h"
#include "base/gotime.h"
#include "platform/linux/process/process.h"

namespace trevanik::webserver::sourcepreview {

namespace fs = std::filesystem;
using Clock = std::chrono::steady_clock;

namespace {

constexpr const char* kNotFoundMessage =
    "parvolet binary not found. Please ensure parvolet is installed.";
constexpr const char* kAutoStopReason = "Preview automatically stopped after 30 seconds";
constexpr const char* kNotAvailableMessage = "Preview system not available";
constexpr const char* kShutDownError = "preview manager is shut down";
constexpr std::size_t kStderrTail = 1024;

}  // namespace

// What runs while a preview is alive: the child, its start time and the kept standard error.
struct ProcessHandle {
    std::unique_ptr<platform::process::Child> Cmd;
    pid_t PID = 0;
    Clock::time_point StartedAt;
    std::shared_ptr<LimitedWriter> StderrBuf;
};

// One preview. `mu` guards `stopped` and `Process`. A stop only marks the preview stopped; the
// preview's own thread ends its child and removes its folder, so a child is signalled by one
// thread only, exactly once, and nobody else ever waits for it.
struct Session {
    std::uint64_t PreviewID = 0;
    std::string ConnectionID;
    std::string RemoteAddr;
    std::string SourceURI;
    std::string InputKind;
    fs::path TempDir;
    std::chrono::system_clock::time_point CreatedAt;
    Callbacks callbacks;
    bool holdsSlot = false;  // guarded by the manager's lock

    std::mutex mu;
    std::condition_variable cv;
    bool stopped = false;
    bool childEnded = false;
    std::unique_ptr<ProcessHandle> Process;

    // Passes the text on unless the preview has been stopped: a stopped preview never sends a
    // late message that the browser would take for a newer preview's.
    template <class F>
    bool deliver(const F& callback, const std::string& text) {
        std::lock_guard lock(mu);
        if (stopped) return false;
        if (callback) callback(text);
        return true;
    }

    enum class Wake { Time, Stopped, ChildEnded };
    // Waits until `t` or the stop; with `orChildEnd` the child's end wakes it too.
    Wake waitUntil(Clock::time_point t, bool orChildEnd) {
        std::unique_lock lock(mu);
        cv.wait_until(lock, t, [&] { return stopped || (orChildEnd && childEnded); });
        if (stopped) return Wake::Stopped;
        return orChildEnd && childEnded ? Wake::ChildEnded : Wake::Time;
    }

    // Waits until `t`; true when the preview was stopped by then.
    bool stoppedBy(Clock::time_point t) { return waitUntil(t, false) == Wake::Stopped; }

    void markChildEnded() {
        {
            std::lock_guard lock(mu);
            childEnded = true;
        }
        cv.notify_all();
    }

    // Marks the preview stopped and wakes its thread, which then ends the child.
    void markStopped() {
        {
            std::lock_guard lock(mu);
            stopped = true;
        }
        cv.notify_all();
    }
};

namespace {

// Spawns the companion: exactly the source address and the folder, nothing else. `onExit` hears
// of the child's end once the tail holds all it wrote.
Result<std::unique_ptr<ProcessHandle>> spawnProcess(const std::string& program,
                                                    const std::string& sourceURI,
                                                    const fs::path& folder,
                                                    std::shared_ptr<LimitedWriter>& tail,
                                                    platform::process::ExitNotice onExit) {
    tail = std::make_shared<LimitedWriter>(kStderrTail);
    std::string error;
    auto child = platform::process::Child::start(
        program, {sourceURI, folder.string()},
        [tail](std::string_view bytes) {
            // A read may join many of the child's writes; fed in pieces no longer than the
            // limit, the tail is always the last 1024 bytes, however the reads fell.
            for (std::size_t at = 0; at < bytes.size(); at += kStderrTail) {
                tail->Write(bytes.substr(at, kStderrTail));
            }
        },
        error, {}, std::move(onExit));
    if (!child) return Error::wrap("failed to start process", Error(error));
    auto handle = std::make_unique<ProcessHandle>();
    handle->PID = child->pid();
    handle->Cmd = std::move(child);
    handle->StartedAt = Clock::now();
    handle->StderrBuf = tail;
    return handle;
}

// The tail as shown to the operator: addresses redacted, and a first line cut by the trimming
// left out, since a cut address can no longer be recognised.
std::string stderrForMessage(const std::shared_ptr<LimitedWriter>& tail) {
    if (!tail) return "";
    std::string text = tail->text();
    if (tail->cutMidLine()) {
        auto nl = text.find('\n');
        text = nl == std::string::npos ? "" : text.substr(nl + 1);
    }
    return redactText(text);
}

// True once the playlist names a segment; a playlist not there yet or unreadable is not ready.
bool playlistHasSegments(const logger::LoggerPtr& log, std::uint64_t previewID,
                         const fs::path& playlist) {
    std::error_code ec;
    if (!fs::exists(playlist, ec)) return false;
    std::ifstream in(playlist, std::ios::binary);
    std::stringstream content;
    content << in.rdbuf();
    if (!in) {
        log->Debug("Error reading playlist", "previewID", previewID, "error",
                   Error(osErrorText(errno)));
        return false;
    }
    if (content.str().find("#EXTINF:") != std::string::npos) return true;
    log->Debug("Playlist exists but has no segments yet, waiting...", "previewID", previewID);
    return false;
}

}  // namespace

Manager::Manager(const logger::LoggerPtr& log, std::string hlsPath, Options options)
    : logger_(log), hlsBasePath_(std::move(hlsPath)), options_(std::move(options)) {}

Result<std::unique_ptr<Manager>> Manager::New(const logger::LoggerPtr& log,
                                              const std::string& hlsPath, Options options) {
    auto logger = log->WithModule("sourcepreview");
    std::string parvoletPath;
    const fs::path programDir = options.programDir.value_or(ownProgramDir());
    const char* envPath = std::getenv("PATH");
    auto found =
        findParvoletBinary(programDir, options.searchPath.value_or(envPath ? envPath : ""));
    if (found.ok()) {
        parvoletPath = found.value();
        logger->Info("Found parvolet binary", "path", parvoletPath);
    } else {
        logger->Error("parvolet binary not found - preview requests will fail", "error",
                      found.error(), "suggestion",
                      "Place parvolet in same directory as trevanik executable");
    }

    if (hlsPath.empty() || holdsWorkingFolder(hlsPath)) {
        return Error(fmt::format(
            "failed to create HLS base directory: \"{}\" is the working folder or holds it",
            hlsPath));
    }
    std::error_code ec;
    fs::remove_all(hlsPath, ec);
    if (ec && ec != std::errc::no_such_file_or_directory) {
        logger->Warn("Failed to clean HLS base directory on startup", "error", Error(ec.message()));
    }
    if (Status st = mkdirAll(hlsPath, 0755); !st.ok()) {
        return Error::wrap("failed to create HLS base directory", st.error());
    }
    logger->Debug("HLS base directory ready", "path", hlsPath);
    // Made only now: its destructor removes the folder, which must never happen to one refused.
    std::unique_ptr<Manager> m(new Manager(logger, hlsPath, std::move(options)));
    m->parvoletPath_ = std::move(parvoletPath);
    return m;
}

Manager::~Manager() {
    (void)Shutdown();
}

bool Manager::detach(const std::shared_ptr<Session>& s) {
    std::lock_guard lock(mu_);
    auto it = activePreviews_.find(s->PreviewID);
    if (it == activePreviews_.end() || it->second != s) return false;
    activePreviews_.erase(it);
    if (!s->ConnectionID.empty()) {
        auto c = connIDToPreview_.find(s->ConnectionID);
        if (c != connIDToPreview_.end() && c->second == s->PreviewID) connIDToPreview_.erase(c);
    }
    return true;
}

std::shared_ptr<Session> Manager::detachConnection(const std::string& connectionID) {
    std::lock_guard lock(mu_);
    auto c = connIDToPreview_.find(connectionID);
    if (c == connIDToPreview_.end()) return nullptr;
    auto it = activePreviews_.find(c->second);
    connIDToPreview_.erase(c);
    if (it == activePreviews_.end()) return nullptr;
    auto s = it->second;
    activePreviews_.erase(it);
    return s;
}

void Manager::reapThreads() {
    std::vector<Worker> done;
    {
        std::lock_guard lock(mu_);
        for (auto it = workers_.begin(); it != workers_.end();) {
            if (it->finished->load()) {
                done.push_back(std::move(*it));
                it = workers_.erase(it);
            } else {
                ++it;
            }
        }
    }
    for (auto& w : done) w.thread.join();
}

Manager::Admission Manager::reserveSlot(const std::string& connectionID) {
    std::lock_guard lock(mu_);
    if (shutDown_) return Admission::ShutDown;
    // The connection's own previous preview may still be stopping: it leaves its place to this
    // one, so a replacement is never refused because of it. Further stopping ones do count.
    auto own = runningByConnection_.find(connectionID);
    const std::size_t others = running_ - (own == runningByConnection_.end() ? 0 : 1);
    if (others >= options_.maxRunning) return Admission::Full;
    ++running_;
    ++runningByConnection_[connectionID];
    return Admission::Admitted;
}

void Manager::dropSlot(const std::string& connectionID) {
    --running_;
    auto own = runningByConnection_.find(connectionID);
    if (own != runningByConnection_.end() && --own->second == 0) runningByConnection_.erase(own);
}

void Manager::releaseSlot(Session& s) {
    std::lock_guard lock(mu_);
    if (!s.holdsSlot) return;
    s.holdsSlot = false;
    dropSlot(s.ConnectionID);
}

void Manager::killProcess(ProcessHandle& p) {
    logger_->Debug("Killing process", "pid", p.PID);
    std::string error;
    if (!p.Cmd->signalGroup(SIGTERM, error)) {
        logger_->Warn("Failed to send SIGTERM", "pid", p.PID, "error", Error(error));
    }
    if (p.Cmd->waitExit(options_.killGrace)) {
        logger_->Debug("Process terminated gracefully", "pid", p.PID);
    } else {
        logger_->Warn("Process did not terminate gracefully, sending SIGKILL", "pid", p.PID);
    }
    // Kills whatever is left in the group and waits, without limit, for the exit.
    p.Cmd->collect();
}

void Manager::requestStop(const std::shared_ptr<Session>& s) {
    logger_->Debug("Stopping preview", "previewID", s->PreviewID, "connectionID", s->ConnectionID,
                   "remoteAddr", s->RemoteAddr);
    s->markStopped();
}

Status Manager::teardown(const std::shared_ptr<Session>& s) {
    std::unique_ptr<ProcessHandle> p;
    {
        std::lock_guard lock(s->mu);
        p = std::move(s->Process);
    }
    if (p) killProcess(*p);
    // With its child gone the preview no longer counts against the limit; its folder is only
    // files.
    releaseSlot(*s);
    if (Status st = removeAll(s->TempDir); !st.ok()) {
        logger_->Warn("Failed to remove temp directory", "path", s->TempDir.string(), "error",
                      st.error());
        return st;
    }
    logger_->Debug("Preview stopped and cleaned up", "previewID", s->PreviewID);
    return {};
}

Status Manager::StartPreview(const std::string& connectionID, const std::string& remoteAddr,
                             const std::string& sourceURI, const std::string& inputKind,
                             const OrderedJson& /*inputSettings*/, Callbacks callbacks) {
    if (parvoletPath_.empty()) {
        logger_->Error("Cannot start preview - binary not available", "remoteAddr", remoteAddr);
        if (callbacks.onError) callbacks.onError(kNotFoundMessage);
        return Error("parvolet binary not found");
    }
    reapThreads();

    if (auto old = detachConnection(connectionID)) {
        logger_->Warn("Client requested new preview without stopping previous - auto-cancelling",
                      "connectionID", connectionID, "remoteAddr", remoteAddr, "oldPreviewID",
                      old->PreviewID, "previousSourceURI", redactAddress(old->SourceURI),
                      "newSourceURI", redactAddress(sourceURI));
        requestStop(old);
    }

    switch (reserveSlot(connectionID)) {
        case Admission::Admitted: break;
        case Admission::ShutDown:
            if (callbacks.onError) callbacks.onError(kNotAvailableMessage);
            return Error(kShutDownError);
        case Admission::Full: {
            logger_->Warn("Cannot start preview - too many running", "limit", options_.maxRunning,
                          "connectionID", connectionID, "remoteAddr", remoteAddr);
            if (callbacks.onError) {
                callbacks.onError(fmt::format(
                    "Too many previews running (at most {}). Try again when one has stopped.",
                    options_.maxRunning));
            }
            return Error("too many previews running");
        }
    }

    const std::uint64_t n = ++nextPreviewID_;
    auto s = std::make_shared<Session>();
    s->PreviewID = n;
    s->ConnectionID = connectionID;
    s->RemoteAddr = remoteAddr;
    s->SourceURI = sourceURI;
    s->InputKind = inputKind;
    s->TempDir = hlsBasePath_ / fmt::format("preview-{}", n);
    s->CreatedAt = std::chrono::system_clock::now();
    s->callbacks = std::move(callbacks);

    if (Status st = mkdirAll(s->TempDir, 0755); !st.ok()) {
        logger_->Error("Failed to create preview directory", "error", st.error(), "previewID", n,
                       "remoteAddr", remoteAddr);
        {
            std::lock_guard lock(mu_);
            dropSlot(connectionID);
        }
        if (s->callbacks.onError) {
            s->callbacks.onError("failed to create preview directory: " + st.error().text());
        }
        return st;
    }
    logger_->Debug("Preview directory created", "path", s->TempDir.string(), "previewID", n);
    logger_->Info("Starting preview", "previewID", n, "connectionID", connectionID, "remoteAddr",
                  remoteAddr, "sourceURI", redactAddress(sourceURI));

    std::shared_ptr<Session> displaced;
    Error refused;
    {
        std::lock_guard lock(mu_);
        if (shutDown_) {
            refused = Error(kShutDownError);
            dropSlot(connectionID);
        } else {
            // Another start for this connection may have registered meanwhile: it gives way.
            if (auto c = connIDToPreview_.find(connectionID); c != connIDToPreview_.end()) {
                auto it = activePreviews_.find(c->second);
                if (it != activePreviews_.end()) {
                    displaced = it->second;
                    activePreviews_.erase(it);
                }
            }
            activePreviews_[n] = s;
            connIDToPreview_[connectionID] = n;
            s->holdsSlot = true;
            // Started under the lock, so that Shutdown always finds the thread to wait for.
            auto finished = std::make_shared<std::atomic<bool>>(false);
            try {
                workers_.push_back({std::thread([this, s, finished] {
                                        processPreview(s);
                                        releaseSlot(*s);  // when no stop released it
                                        finished->store(true);
                                    }),
                                    finished});
            } catch (const std::system_error& e) {
                activePreviews_.erase(n);
                connIDToPreview_.erase(connectionID);
                s->holdsSlot = false;
                dropSlot(connectionID);
                refused = Error(fmt::format("failed to start preview thread: {}", e.what()));
            }
        }
    }
    if (displaced) requestStop(displaced);
    if (!refused.text().empty()) {
        (void)removeAll(s->TempDir);
        logger_->Error("Failed to start preview", "error", refused, "previewID", n);
        if (s->callbacks.onError) s->callbacks.onError(kNotAvailableMessage);
        return refused;
    }
    return {};
}

void Manager::processPreview(const std::shared_ptr<Session>& s) {
    const std::uint64_t n = s->PreviewID;
    try {
        if (s->stoppedBy(Clock::now())) {
            (void)teardown(s);  // stopped before it began: no child to start
            return;
        }
        logger_->Debug("Spawning parvolet process", "previewID", n, "remoteAddr", s->RemoteAddr);
        std::shared_ptr<LimitedWriter> tail;
        // This thread holds the session until the child is collected, which ends the copier
        // that tells of the child's end.
        Session* session = s.get();
        auto spawned = spawnProcess(parvoletPath_, s->SourceURI, s->TempDir, tail,
                                    [session] { session->markChildEnded(); });
        if (!spawned.ok()) {
            logger_->Error("Failed to spawn process", "error", spawned.error(), "previewID", n,
                           "remoteAddr", s->RemoteAddr);
            s->deliver(s->callbacks.onError,
                       fmt::format("failed to spawn process: {}\nStderr: {}",
                                   spawned.error().text(), stderrForMessage(tail)));
            detach(s);  // the folder stays until the preview folder is removed at shutdown
            return;
        }
        logger_->Debug("Process spawned", "previewID", n, "pid", spawned.value()->PID, "remoteAddr",
                       s->RemoteAddr);
        {
            // Only this thread ever ends the child, whoever asked for the stop and when.
            std::lock_guard lock(s->mu);
            s->Process = std::move(spawned.value());
        }
        const Outcome outcome = watchPreview(s, tail);
        if (outcome != Outcome::StoppedFromOutside) {
            // Only this preview: the connection may have a newer one by now.
            detach(s);
            s->markStopped();
        }
        Status st = teardown(s);
        if (!st.ok() && outcome == Outcome::AutoStopped) {
            logger_->Error("Failed to stop preview on timeout", "previewID", n, "error",
                           st.error());
        }
    } catch (const std::exception& e) {
        logger_->Error("Preview processing panic", "previewID", n, "remoteAddr", s->RemoteAddr,
                       "panic", std::string(e.what()));
        try {
            s->deliver(s->callbacks.onError, fmt::format("internal error: {}", e.what()));
            // Unlike a plain unregistering, the child and its folder go too: nothing else would
            // ever stop them.
            detach(s);
            s->markStopped();
            (void)teardown(s);
        } catch (...) {
        }
    }
}

Manager::Outcome Manager::watchPreview(const std::shared_ptr<Session>& s,
                                       const std::shared_ptr<LimitedWriter>& tail) {
    const std::uint64_t n = s->PreviewID;
    // Look at the playlist on a fixed beat until the first segment entry shows up; a child that
    // ends meanwhile has its playlist looked at once more at once.
    const fs::path playlist = s->TempDir / "playlist.m3u8";
    const auto start = Clock::now();
    const auto deadline = start + options_.readyTimeout;
    bool ready = false;
    bool ended = false;
    for (int tick = 1; !ready && !ended; ++tick) {
        const auto at = start + tick * options_.pollInterval;
        const bool isTick = at <= deadline;
        const auto wake = s->waitUntil(isTick ? at : deadline, true);
        if (wake == Session::Wake::Stopped) return Outcome::StoppedFromOutside;
        if (wake == Session::Wake::Time && !isTick) break;
        ended = wake == Session::Wake::ChildEnded;
        ready = playlistHasSegments(logger_, n, playlist);
    }

    if (!ready) {
        std::string message;
        if (ended) {
            logger_->Error("Preview process exited before it was ready", "previewID", n,
                           "remoteAddr", s->RemoteAddr);
            message = fmt::format("parvolet exited before the preview was ready\nStderr: {}",
                                  stderrForMessage(tail));
        } else {
            logger_->Error("Preview timeout", "previewID", n, "remoteAddr", s->RemoteAddr,
                           "timeout", options_.readyTimeout);
            message = fmt::format(
                "preview generation timed out after {}. Playlist file was not created.\nStderr: "
                "{}",
                durationString(options_.readyTimeout), stderrForMessage(tail));
        }
        const bool told = s->deliver(s->callbacks.onError, message);
        return told ? Outcome::Failed : Outcome::StoppedFromOutside;
    }

    const std::string hlsURL = fmt::format("/hls/preview-{}/playlist.m3u8", n);
    logger_->Info("Preview ready", "previewID", n, "remoteAddr", s->RemoteAddr, "hlsURL", hlsURL);
    if (!s->deliver(s->callbacks.onReady, hlsURL)) return Outcome::StoppedFromOutside;

    // The automatic stop: a stop by any other way wakes this wait.
    if (s->stoppedBy(Clock::now() + options_.maxRuntime)) return Outcome::StoppedFromOutside;
    logger_->Info("Preview auto-stopped after maximum runtime", "previewID", n, "connectionID",
                  s->ConnectionID, "runtime", options_.maxRuntime);
    if (!s->deliver(s->callbacks.onStopped, kAutoStopReason)) return Outcome::StoppedFromOutside;
    if (s->stoppedBy(Clock::now() + options_.stopDelay)) return Outcome::StoppedFromOutside;
    return Outcome::AutoStopped;
}

Status Manager::StopPreview(const std::string& connectionID, bool* hadPreview) {
    auto s = detachConnection(connectionID);
    if (hadPreview) *hadPreview = s != nullptr;
    if (s) requestStop(s);
    return {};
}

Status Manager::Shutdown() {
    if (shutdownOnce_.exchange(true)) return {};
    std::vector<std::shared_ptr<Session>> sessions;
    {
        std::lock_guard lock(mu_);
        shutDown_ = true;
        for (auto& [id, s] : activePreviews_) sessions.push_back(s);
        activePreviews_.clear();
        connIDToPreview_.clear();
    }
    if (!sessions.empty()) {
        logger_->Info("Shutting down preview manager", "activePreviews", sessions.size());
    } else {
        logger_->Info("Preview manager shutdown: no active previews");
    }
    for (const auto& s : sessions) requestStop(s);
    // Each preview's thread ends its own child, all at the same time, so together they take one
    // grace period; previews that were stopping already finish too before their folder goes.
    std::vector<Worker> workers;
    {
        std::lock_guard lock(mu_);
        workers = std::move(workers_);
        workers_.clear();
    }
    for (auto& w : workers) w.thread.join();
    if (!sessions.empty()) {
        logger_->Debug("All preview processes terminated", "count", sessions.size());
    }

    Status result = removeAll(hlsBasePath_);
    if (!result.ok()) {
        logger_->Error("Failed to remove HLS base directory", "error", result.error());
    }
    logger_->Info("Preview manager shutdown complete");
    return result;
}

}  // namespace trevanik::webserver::sourcepreview
