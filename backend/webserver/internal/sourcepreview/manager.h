// Source previews: runs the companion segmenter on a program's source in a fresh folder under the
// preview folder, reports when its first HLS segment is there, and stops and cleans up.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "backend/logger/logger.h"
#include "backend/webserver/internal/sourcepreview/places.h"
#include "backend/webserver/internal/sourcepreview/session.h"
#include "base/address_key.h"
#include "base/go_json.h"
#include "base/result.h"

namespace trevanik::webserver::sourcepreview {

// Time limits and where the companion is looked for; the defaults are the production values,
// tests shorten them and point the search elsewhere.
struct Options {
    std::chrono::milliseconds pollInterval{500};  // between looks at the playlist
    std::chrono::milliseconds readyTimeout{30000};
    std::chrono::milliseconds maxRuntime{30000};  // a ready preview stops by itself after this
    std::chrono::milliseconds stopDelay{100};     // between "previewStopped" and the stop
    std::chrono::milliseconds killGrace{5000};    // between the terminate request and the kill
    // Previews that may hold a child at once, from their start until their child has been
    // collected; the web server sets it from webServer.maxPreviews.
    std::size_t maxRunning = 1;
    // Of those, web page previews (each keeps up to a core busy); 0: one for every core this
    // process may run on.
    std::size_t maxPages = 0;
    // The folder searched first; none: the folder of the running program's own file.
    std::optional<std::filesystem::path> programDir;
    // The executable search path searched next; none: the environment's PATH.
    std::optional<std::string> searchPath;
    // What the previews' waits run on; none: the steady clock.
    std::shared_ptr<TimerSource> timers;
};

// What a browser asked to preview, and who asked.
struct PreviewRequest {
    std::string connectionID;
    std::string remoteAddr;  // the client as the log shows it
    AddressKey address;      // the peer under which its lines count
    std::string sourceURI;
    std::string inputKind;                              // kept, not used
    OrderedJson inputSettings = OrderedJson::object();  // accepted, not used
};

class Manager {
  public:
    // Finds the companion, empties and recreates `hlsPath`. Fails only when the folder cannot be
    // made (or names the working folder or a root, which is never emptied).
    static Result<std::unique_ptr<Manager>> New(const logger::LoggerPtr& log,
                                                const std::string& hlsPath, Options options = {});
    // Shuts down when that has not happened yet.
    ~Manager();
    Manager(const Manager&) = delete;
    Manager& operator=(const Manager&) = delete;

    // Stops the connection's previous preview, then starts a new one in "preview-N" on a thread
    // of its own, unless `maxRunning` previews (or, for a web page, `maxPages` web page
    // previews) run already: then it is refused at once (the connection's own previous one,
    // while it is still stopping, leaves its place to the new one). Every failure is also
    // reported through onError. Never waits for a child.
    Status StartPreview(const PreviewRequest& request, Callbacks callbacks);

    // Stops the connection's preview, if it has one (told through `hadPreview`). Returns at once:
    // the preview's own thread ends its child (terminate request, grace period, kill) and removes
    // its folder. From its return on, that preview sends nothing more.
    Status StopPreview(const std::string& connectionID, bool* hadPreview = nullptr);

    // Stops every preview at once, within one grace period, waits for their threads and removes
    // the preview folder. Once only; later calls do nothing.
    Status Shutdown();

    const std::string& parvoletPath() const { return setup_.parvoletPath; }

  private:
    Manager(const logger::LoggerPtr& log, std::string hlsPath, Options options);
    // Forgets the session when it is still its connection's preview.
    void unregister(const Session& s);
    std::shared_ptr<Session> unregisterConnection(const std::string& connectionID);
    // Destroys the sessions whose thread has finished; never called on a session's thread.
    void reapFinished();
    enum class Admission { Admitted, ShutDown, Full, PagesFull };
    // Takes a place for a new preview of the connection (and a page place for a web page), or
    // says why there is none.
    Admission reserveSlot(const std::string& connectionID, bool page);
    void dropSlot(const std::string& connectionID, bool page);  // mu_ held
    // Tells the client why its preview was refused; the error StartPreview returns.
    Status refuse(Admission why, const PreviewRequest& request, const Callbacks& callbacks);

    logger::LoggerPtr logger_;
    const std::filesystem::path hlsBasePath_;
    const Options options_;
    SessionSetup setup_;
    // Clients past the limits may ask again and again: told once a minute.
    RareWarning tooManyWarning_;
    RareWarning tooManyPagesWarning_;

    // Guards the maps, the sessions, the shutdown mark and the places taken.
    std::mutex mu_;
    std::map<std::uint64_t, std::shared_ptr<Session>> activePreviews_;
    std::map<std::string, std::uint64_t> connIDToPreview_;
    // Every session whose thread may still run, registered or not; only the manager destroys
    // them, once finished, so no session is ever joined from its own thread.
    std::vector<std::shared_ptr<Session>> sessions_;
    bool shutDown_ = false;
    // Previews from their start until their child has been collected, and web page previews.
    Places running_;
    Places pages_;

    std::atomic<std::uint64_t> nextPreviewID_{0};
    std::atomic<bool> shutdownOnce_{false};
};

}  // namespace trevanik::webserver::sourcepreview
