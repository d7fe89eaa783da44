/*
 * Carries DevTools messages over two non-blocking pipes. `send` appends a NUL-ended JSON command
 * to `outgoing`, and `flush` writes as much of it as the pipe accepts. `readAvailable` appends the
 * bytes that are there to `incoming`, and `takeMessages` moves each whole decoded message into
 * `arrived`. `poll` hands every queued message to a handler, while `call` hands on all but the
 * answer bearing its own id, waiting in slices of at most 50 ms. A failed write or read, end of
 * file or an undecodable message sets `broken`, after which nothing more is written or read.
 */
#include "parvolet/browser/chromium/devtools_pipe.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <string_view>
#include <utility>

#include "base/json_decode.h"

namespace parvolet::browser::chromium {

// `start` is the first byte not yet taken, and only that much is erased, so a partial last message
// stays. Example: `{}\0{"a` yields one message and leaves `{"a`. On a bad message the loop breaks
// before `start` moves, so that message and all after it stay in `incoming`.
bool takeMessages(std::string& incoming, std::deque<Json>& arrived) {
    size_t start = 0;
    bool whole = true;
    for (size_t end; (end = incoming.find('\0', start)) != std::string::npos; start = end + 1) {
        auto message = trevanik::decodeJson(std::string_view(incoming).substr(start, end - start));
        if (!message || !message->is_object()) {
            whole = false;
            break;
        }
        arrived.push_back(std::move(*message));
    }
    incoming.erase(0, start);
    return whole;
}

const Json& memberOf(const Json& object, const char* key) {
    // A static empty object gives a reference that outlives the call when the key or the object is
    // missing.
    static const Json none = Json::object();
    if (!object.is_object()) return none;
    const auto found = object.find(key);
    return found != object.end() ? *found : none;
}

bool answers(const Json& message, int64_t id) {
    const auto found = message.find("id");
    // Only an integer id can match; a message with another kind of id is never an answer.
    return found != message.end() && found->is_number_integer() && found->get<int64_t>() == id;
}

std::optional<Json> resultOf(const Json& message, const std::string& method, std::string& error) {
    const auto failure = message.find("error");
    // An error member wins over any result; its text falls back to "error" when `message` is
    // absent or not a string.
    if (failure != message.end()) {
        const auto text = failure->is_object() ? failure->find("message") : failure->end();
        error = method + ": " +
                (text != failure->end() && text->is_string() ? text->get<std::string>() : "error");
        return std::nullopt;
    }
    const auto result = message.find("result");
    return result != message.end() ? *result : Json::object();
}

DevToolsPipe::DevToolsPipe(int toBrowser, int fromBrowser, std::function<bool()> interrupted)
    : toBrowser(toBrowser), fromBrowser(fromBrowser), stop(std::move(interrupted)) {
    ::fcntl(toBrowser, F_SETFL, ::fcntl(toBrowser, F_GETFL) | O_NONBLOCK);
    ::fcntl(fromBrowser, F_SETFL, ::fcntl(fromBrowser, F_GETFL) | O_NONBLOCK);
}

DevToolsPipe::~DevToolsPipe() {
    ::close(toBrowser);
    ::close(fromBrowser);
}

int64_t DevToolsPipe::send(const std::string& method, const Json& params,
                           const std::string& sessionId) {
    // Ids start at 1 and only grow, so each answer matches exactly one command.
    const int64_t id = nextId++;
    Json message = {{"id", id}, {"method", method}, {"params", params}};
    if (!sessionId.empty()) message["sessionId"] = sessionId;
    outgoing += message.dump();
    outgoing.push_back('\0');
    flush();
    return id;
}

void DevToolsPipe::flush() {
    while (!outgoing.empty() && !broken) {
        const ssize_t written = ::write(toBrowser, outgoing.data(), outgoing.size());
        if (written > 0) {
            // A partial write drops only the written prefix; a zero write or any error other than
            // EINTR and EAGAIN marks the pipe broken, which also ends the loop.
            outgoing.erase(0, static_cast<size_t>(written));
        } else if (written < 0 && errno == EINTR) {
            continue;
        } else if (written < 0 && errno == EAGAIN) {
            return;  // the rest goes at the next flush
        } else {
            broken = true;
        }
    }
}

void DevToolsPipe::readAvailable(int waitMs) {
    if (broken) return;
    if (waitMs > 0) {
        pollfd readable{fromBrowser, POLLIN, 0};
        if (::poll(&readable, 1, waitMs) <= 0) return;
    }
    char buffer[65536];
    for (;;) {
        const ssize_t got = ::read(fromBrowser, buffer, sizeof buffer);
        if (got > 0) {
            incoming.append(buffer, static_cast<size_t>(got));
            continue;
        }
        if (got < 0 && errno == EINTR) continue;
        // A read of 0 is end of file; `errno` is consulted only when the read failed. Messages
        // read before the failure are still taken below.
        if (got == 0 || errno != EAGAIN) broken = true;
        break;
    }
    if (!takeMessages(incoming, arrived)) broken = true;
}

void DevToolsPipe::deliver(const std::function<void(const Json&)>& handle) {
    while (!arrived.empty()) {
        const Json message = std::move(arrived.front());
        arrived.pop_front();
        handle(message);
    }
}

void DevToolsPipe::poll(const std::function<void(const Json&)>& handle, int waitMs) {
    // Queued commands go out first, so the browser can answer them while this waits.
    flush();
    readAvailable(waitMs);
    deliver(handle);
}

std::optional<Json> DevToolsPipe::call(const std::string& method, const Json& params,
                                       const std::string& sessionId,
                                       std::chrono::milliseconds limit,
                                       const std::function<void(const Json&)>& handle,
                                       std::string& error,
                                       const std::function<bool()>& keepWaiting) {
    const int64_t id = send(method, params, sessionId);
    const auto sent = std::chrono::steady_clock::now();
    auto deadline = sent + limit;
    bool extended = false;
    for (;;) {
        // Messages read during an earlier poll are checked first, so an answer already queued is
        // found without waiting.
        while (!arrived.empty()) {
            Json message = std::move(arrived.front());
            arrived.pop_front();
            if (!answers(message, id)) {
                handle(message);
                continue;
            }
            return resultOf(message, method, error);
        }
        if (broken) {
            error = method + ": Chromium closed its DevTools pipe";
            return std::nullopt;
        }
        if (interrupted()) {
            error = method + ": interrupted";
            return std::nullopt;
        }
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // Each grant restarts a full `limit` from now. With a 5000 ms limit granted once and no
        // answer, the error reports about 10000 ms, the real wait, instead of 5000.
        if (left.count() <= 0 && keepWaiting && keepWaiting()) {
            deadline = std::chrono::steady_clock::now() + limit;
            extended = true;
            continue;
        }
        if (left.count() <= 0) {
            const auto waited = extended ? std::chrono::duration_cast<std::chrono::milliseconds>(
                                               std::chrono::steady_clock::now() - sent)
                                         : limit;
            error = method + ": no answer within " + std::to_string(waited.count()) + " ms";
            return std::nullopt;
        }
        flush();
        // Slices of at most 50 ms let a closed pipe or an interrupt end the wait promptly.
        readAvailable(static_cast<int>(std::min<int64_t>(left.count(), 50)));
    }
}

}  // namespace parvolet::browser::chromium
