/*
 * Runs one preview session per connection. Each start checks for the binary, reaps finished
 * sessions and cancels the connection's previous preview. It then reserves a running slot (plus a
 * page slot for web pages), makes a numbered folder under the HLS base and starts a Session under
 * mu_. activePreviews_ and connIDToPreview_ hold registrations, while sessions_ keeps every
 * started session until it is reaped or joined. Sessions report back through Owner: ended drops
 * the registration and childGone returns the slots. Shutdown stops and joins the sessions, then
 * removes the base folder.
 */
#include "backend/webserver/internal/sourcepreview/manager.h"

#include <cstdlib>
#include <system_error>

#include <fmt/core.h>

#include "backend/webserver/internal/sourcepreview/find_parvolet.h"
#include "backend/webserver/internal/sourcepreview/folders.h"
#include "backend/webserver/internal/sourcepreview/page_places.h"
#include "backend/webserver/redact.h"

namespace trevanik::webserver::sourcepreview {

namespace fs = std::filesystem;

namespace {

constexpr const char* kNotFoundMessage =
    "parvolet binary not found. Please ensure parvolet is installed.";
constexpr const char* kNotAvailableMessage = "Preview system not available";
constexpr const char* kShutDownError = "preview manager is shut down";

}  // namespace

// Members are initialized in declaration order: setup_ reads options_, and both limiters read
// setup_'s clock, so these must come after what they read. A maxPages of 0 selects
// defaultPagePlaces().
Manager::Manager(const logger::LoggerPtr& log, std::string hlsPath, Options options)
    : logger_(log),
      hlsBasePath_(std::move(hlsPath)),
      options_(std::move(options)),
      setup_(logger_,
             {options_.pollInterval, options_.readyTimeout, options_.maxRuntime, options_.stopDelay,
              options_.killGrace},
             options_.timers ? options_.timers : steadyTimers()),
      tooManyWarning_(clockOf(setup_.timers)),
      tooManyPagesWarning_(clockOf(setup_.timers)),
      running_(options_.maxRunning),
      pages_(options_.maxPages != 0 ? options_.maxPages : defaultPagePlaces()) {}

// A missing binary is only logged. The manager is still built with an empty parvoletPath, so every
// StartPreview refuses with kNotFoundMessage. The options can override the executable's folder and
// PATH.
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

    // The base folder is wiped here and again at Shutdown, so an empty path, or one holding the
    // working folder, is refused before anything is removed.
    if (hlsPath.empty() || holdsWorkingFolder(hlsPath)) {
        return Error(fmt::format(
            "failed to create HLS base directory: \"{}\" is the working folder or holds it",
            hlsPath));
    }
    std::error_code ec;
    fs::remove_all(hlsPath, ec);
    // Other removal failures only warn, and mkdirAll below decides whether startup fails.
    if (ec && ec != std::errc::no_such_file_or_directory) {
        logger->Warn("Failed to clean HLS base directory on startup", "error", Error(ec.message()));
    }
    if (Status st = mkdirAll(hlsPath, 0755); !st.ok()) {
        return Error::wrap("failed to create HLS base directory", st.error());
    }
    logger->Debug("HLS base directory ready", "path", hlsPath);
    // Made only now: its destructor removes the folder, which must never happen to one refused.
    std::unique_ptr<Manager> m(new Manager(logger, hlsPath, std::move(options)));
    // StartPreview reads this value and refuses at once when it is empty.
    m->setup_.parvoletPath = std::move(parvoletPath);
    return m;
}

// Does nothing if Shutdown has already run, because shutdownOnce_ lets only the first call
// through.
Manager::~Manager() {
    (void)Shutdown();
}

// Reached through Owner::ended. Both checks keep a newer registration in place: the map must still
// hold this very session, and the connection must still point at this preview ID.
void Manager::unregister(const Session& s) {
    std::lock_guard lock(mu_);
    const PreviewInfo& info = s.info();
    auto it = activePreviews_.find(info.PreviewID);
    if (it == activePreviews_.end() || it->second.get() != &s) return;
    activePreviews_.erase(it);
    if (!info.ConnectionID.empty()) {
        auto c = connIDToPreview_.find(info.ConnectionID);
        if (c != connIDToPreview_.end() && c->second == info.PreviewID) connIDToPreview_.erase(c);
    }
}

// The connection mapping is removed even if its preview entry is already gone, and null is
// returned in that case. Callers stop the returned session after the lock is released.
std::shared_ptr<Session> Manager::unregisterConnection(const std::string& connectionID) {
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

// Sessions that have finished leave sessions_ under the lock. Their references are released only
// after the lock is dropped.
void Manager::reapFinished() {
    std::vector<std::shared_ptr<Session>> done;
    {
        std::lock_guard lock(mu_);
        std::erase_if(sessions_, [&](const std::shared_ptr<Session>& s) {
            if (!s->finished()) return false;
            done.push_back(s);
            return true;
        });
    }
    // Joined here, outside the lock; each thread has already done all it will do.
    done.clear();
}

// Slots are taken as a pair or not at all: if the page slot fails, the running slot is given back.
Manager::Admission Manager::reserveSlot(const std::string& connectionID, bool page) {
    std::lock_guard lock(mu_);
    if (shutDown_) return Admission::ShutDown;
    if (!running_.take(connectionID)) return Admission::Full;
    if (page && !pages_.take(connectionID)) {
        running_.giveBack(connectionID);
        return Admission::PagesFull;
    }
    return Admission::Admitted;
}

// Takes no lock itself, and every caller holds mu_ around it.
void Manager::dropSlot(const std::string& connectionID, bool page) {
    running_.giveBack(connectionID);
    if (page) pages_.giveBack(connectionID);
}

// Sends the client text through onError and returns a shorter Status to the caller. The Full and
// PagesFull warnings each go through Rarely with their own limiter.
Status Manager::refuse(Admission why, const PreviewRequest& request, const Callbacks& callbacks) {
    const auto tell = [&](const std::string& text) {
        if (callbacks.onError) callbacks.onError(text);
    };
    switch (why) {
        case Admission::ShutDown: tell(kNotAvailableMessage); return Error(kShutDownError);
        case Admission::Full:
            logger_->Rarely(logger::Level::Warn, tooManyWarning_,
                            "Cannot start preview - too many running", "limit", running_.limit(),
                            "connectionID", request.connectionID, "remoteAddr", request.remoteAddr);
            tell(fmt::format(
                "Too many previews running (at most {}). Try again when one has stopped.",
                running_.limit()));
            return Error("too many previews running");
        case Admission::PagesFull:
            logger_->Rarely(logger::Level::Warn, tooManyPagesWarning_,
                            "Cannot start web page preview - too many running on this machine",
                            "limit", pages_.limit(), "connectionID", request.connectionID,
                            "remoteAddr", request.remoteAddr);
            tell(
                fmt::format("Too many web page previews running (at most {} at once on this "
                            "machine). Try again when one has stopped.",
                            pages_.limit()));
            return Error("too many web page previews running");
        // Admitted is not a refusal, so it yields an OK Status.
        case Admission::Admitted: break;
    }
    return {};
}

Status Manager::StartPreview(const PreviewRequest& request, Callbacks callbacks) {
    const std::string& connectionID = request.connectionID;
    const std::string& remoteAddr = request.remoteAddr;
    const AddressKey& address = request.address;
    const std::string& sourceURI = request.sourceURI;
    if (setup_.parvoletPath.empty()) {
        logger_->ClientError({address}, "Cannot start preview - binary not available", "remoteAddr",
                             remoteAddr);
        if (callbacks.onError) callbacks.onError(kNotFoundMessage);
        return Error("parvolet binary not found");
    }
    // Removes finished sessions so that sessions_ does not grow with every request.
    reapFinished();

    // The old preview's slots are not returned here but only through its childGone, so a quick
    // restart can still be refused.
    if (auto old = unregisterConnection(connectionID)) {
        logger_->ClientWarn(
            {address}, "Client requested new preview without stopping previous - auto-cancelling",
            "connectionID", connectionID, "remoteAddr", remoteAddr, "oldPreviewID",
            old->info().PreviewID, "previousSourceURI", redactAddress(old->info().SourceURI),
            "newSourceURI", redactAddress(sourceURI));
        old->stop();
    }

    const bool page = isWebPage(sourceURI);
    if (Admission why = reserveSlot(connectionID, page); why != Admission::Admitted) {
        return refuse(why, request, callbacks);
    }

    // Each start takes the next number, which also names its folder, for example preview-7 under
    // the base.
    const std::uint64_t n = ++nextPreviewID_;
    PreviewInfo info;
    info.PreviewID = n;
    info.ConnectionID = connectionID;
    info.RemoteAddr = remoteAddr;
    info.Address = address;
    info.SourceURI = sourceURI;
    info.InputKind = request.inputKind;
    info.TempDir = hlsBasePath_ / fmt::format("preview-{}", n);
    info.CreatedAt = std::chrono::system_clock::now();

    // No Session exists yet to return the slots through childGone, so they are handed back here.
    if (Status st = mkdirAll(info.TempDir, 0755); !st.ok()) {
        logger_->ClientError({address}, "Failed to create preview directory", "error", st.error(),
                             "previewID", n, "remoteAddr", remoteAddr);
        {
            std::lock_guard lock(mu_);
            dropSlot(connectionID, page);
        }
        if (callbacks.onError) {
            callbacks.onError("failed to create preview directory: " + st.error().text());
        }
        return st;
    }
    logger_->ClientDebug({address}, "Preview directory created", "path", info.TempDir.string(),
                         "previewID", n);
    logger_->ClientInfo({address}, "Starting preview", "previewID", n, "connectionID", connectionID,
                        "remoteAddr", remoteAddr, "sourceURI", redactAddress(sourceURI));

    // These are copied out because info and callbacks are moved into the Session but are still
    // needed on the failure path.
    const fs::path folder = info.TempDir;
    auto onError = callbacks.onError;
    Session::Owner owner;
    // The callbacks capture this, so the manager must outlive its sessions. Shutdown, run by the
    // destructor, joins every session in sessions_.
    owner.ended = [this](const Session& s) { unregister(s); };
    owner.childGone = [this, page](const Session& s) {
        std::lock_guard lock(mu_);
        // The captured page flag returns the same pair of slots that reserveSlot took.
        dropSlot(s.info().ConnectionID, page);
    };
    auto s =
        std::make_shared<Session>(setup_, std::move(info), std::move(callbacks), std::move(owner));
    std::shared_ptr<Session> displaced;
    Status refused;
    {
        std::lock_guard lock(mu_);
        // Shutdown may have begun since reserveSlot. Checking again under this lock keeps a
        // session from starting after Shutdown has collected sessions_.
        if (shutDown_) {
            refused = Error(kShutDownError);
            dropSlot(connectionID, page);
        } else if (refused = s->start(); refused.ok()) {
            // Started under the lock, so that Shutdown always finds the session to wait for.
            sessions_.push_back(s);
            // Another start for this connection may have registered meanwhile: it gives way.
            if (auto c = connIDToPreview_.find(connectionID); c != connIDToPreview_.end()) {
                // The displaced session's connection entry is overwritten just below instead of
                // being erased.
                auto it = activePreviews_.find(c->second);
                if (it != activePreviews_.end()) {
                    displaced = it->second;
                    activePreviews_.erase(it);
                }
            }
            activePreviews_[n] = s;
            connIDToPreview_[connectionID] = n;
        } else {
            dropSlot(connectionID, page);
        }
    }
    // The session is stopped outside the lock, like the other stop calls here.
    if (displaced) displaced->stop();
    if (!refused.ok()) {
        (void)removeAll(folder);
        logger_->ClientError({address}, "Failed to start preview", "error", refused.error(),
                             "previewID", n);
        if (onError) onError(kNotAvailableMessage);
        return refused;
    }
    return {};
}

// Always returns OK. hadPreview, when given, tells whether the connection had a registered
// preview.
Status Manager::StopPreview(const std::string& connectionID, bool* hadPreview) {
    auto s = unregisterConnection(connectionID);
    if (hadPreview) *hadPreview = s != nullptr;
    if (s) s->stop();
    return {};
}

Status Manager::Shutdown() {
    // Later calls return OK at once, without waiting for the first call to finish.
    if (shutdownOnce_.exchange(true)) return {};
    std::vector<std::shared_ptr<Session>> registered;
    {
        std::lock_guard lock(mu_);
        shutDown_ = true;
        for (auto& [id, s] : activePreviews_) registered.push_back(s);
        activePreviews_.clear();
        connIDToPreview_.clear();
    }
    if (!registered.empty()) {
        logger_->Info("Shutting down preview manager", "activePreviews", registered.size());
    } else {
        logger_->Info("Preview manager shutdown: no active previews");
    }
    for (const auto& s : registered) s->stop();
    // Each preview's thread ends its own child, all at the same time, so together they take one
    // grace period; previews that were stopping already finish too before their folder goes.
    std::vector<std::shared_ptr<Session>> all;
    {
        std::lock_guard lock(mu_);
        // The list is taken under the lock and joined without it, because sessions call back into
        // unregister and dropSlot, which lock mu_.
        all.swap(sessions_);
    }
    for (const auto& s : all) s->join();
    if (!registered.empty()) {
        logger_->Debug("All preview processes terminated", "count", registered.size());
    }

    // The Status returned reflects only this removal.
    Status result = removeAll(hlsBasePath_);
    if (!result.ok()) {
        logger_->Error("Failed to remove HLS base directory", "error", result.error());
    }
    logger_->Info("Preview manager shutdown complete");
    return result;
}

}  // namespace trevanik::webserver::sourcepreview
