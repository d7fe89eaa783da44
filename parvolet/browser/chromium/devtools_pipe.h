// DevToolsPipe: Chromium's DevTools protocol over the two pipes of --remote-debugging-pipe,
// messages framed by a NUL byte. Nothing here blocks unless asked to wait.
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <optional>
#include <string>

#include "base/go_json.h"

namespace parvolet::browser::chromium {

using Json = trevanik::OrderedJson;

// Moves every whole message at the front of `incoming` (each ended by a NUL byte) to the end of
// `arrived`, decoded through the one decoder of JSON from outside; what follows the last NUL
// byte stays for the rest of its message. False at a message that is no JSON object: a peer that
// sends one is no DevTools peer.
bool takeMessages(std::string& incoming, std::deque<Json>& arrived);

// The member `key` of `object`, or an empty object when it has none; a reference, never a copy
// (a picture's message carries hundreds of KB).
const Json& memberOf(const Json& object, const char* key);

// Whether `message` is the answer to the command `id`.
bool answers(const Json& message, int64_t id);

// The answer's "result" (an empty object when it has none), or nothing after an error answer,
// with the error's text after `method` in `error`.
std::optional<Json> resultOf(const Json& message, const std::string& method, std::string& error);

class DevToolsPipe {
  public:
    // Takes both descriptors: `toBrowser` is written (Chromium's descriptor 3 reads it),
    // `fromBrowser` is read (Chromium writes its descriptor 4). Once `interrupted` answers true,
    // no call waits any longer.
    DevToolsPipe(int toBrowser, int fromBrowser, std::function<bool()> interrupted = {});
    DevToolsPipe(const DevToolsPipe&) = delete;
    DevToolsPipe& operator=(const DevToolsPipe&) = delete;
    ~DevToolsPipe();

    // Queues a command (to a page's session when `sessionId` is not empty) and returns its id.
    int64_t send(const std::string& method, const Json& params = Json::object(),
                 const std::string& sessionId = "");

    // Every message that has arrived, waiting up to `waitMs` for the first (0: not at all);
    // each goes to `handle` in order.
    void poll(const std::function<void(const Json&)>& handle, int waitMs = 0);

    // Sends a command and waits up to `limit` for its answer, handing every other message that
    // arrives meanwhile to `handle`; each time the limit runs out, `keepWaiting` (when given)
    // may grant another. The answer's "result", or nothing after an error answer, a closed
    // pipe, the time limit or an interrupt, with the reason in `error`.
    std::optional<Json> call(const std::string& method, const Json& params,
                             const std::string& sessionId, std::chrono::milliseconds limit,
                             const std::function<void(const Json&)>& handle, std::string& error,
                             const std::function<bool()>& keepWaiting = {});

    // Writes what is queued as far as the pipe takes it now.
    void flush();

    // Chromium has closed its end (it exited) or a message could not be read.
    bool closed() const { return broken; }
    bool interrupted() const { return stop && stop(); }

  private:
    // Reads what is there, waiting up to `waitMs` for the first byte (0: not at all).
    void readAvailable(int waitMs);
    void deliver(const std::function<void(const Json&)>& handle);

    int toBrowser;
    int fromBrowser;
    std::function<bool()> stop;
    int64_t nextId = 1;
    std::string outgoing;
    std::string incoming;
    std::deque<Json> arrived;
    bool broken = false;
};

}  // namespace parvolet::browser::chromium
