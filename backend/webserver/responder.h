// How a route answers a request: at once, or later from any thread.
//
// A route is a Handler: it gets the request and a Responder, a cheap handle that it may copy and
// keep. The handler runs on one of the server's few network threads, so it must not wait for
// anything (a network peer, a child process, a lock held for long). Work that waits runs on a
// thread of its own or through a completion callback, and answers through the responder when it
// is done:
//
//     Handler whep = [gatherer](const Request& req, Responder res) {
//         if (req.method == "OPTIONS") return res.send(Response{204});
//         auto job = gatherer->start(req.body, [res](Result<std::string> answer) {
//             // Any thread, up to a few seconds later.
//             if (!answer.ok()) return res.send(textResponse(500, "Failed to create session"));
//             Response r;
//             r.status = 201;
//             r.set("Content-Type", "application/sdp");
//             r.body = std::move(answer.value());
//             res.send(std::move(r));
//         });
//         // The browser left (or the server is stopping) before the answer: stop the work.
//         res.onGone([job] { job->cancel(); });
//     };
//
// While a request waits for its answer its connection reads nothing else and stays open, until
// the answer is sent or the client goes away; other connections are served meanwhile. A handler
// whose every copy of the responder is dropped without an answer answers 200 with no body.
#pragma once

#include <functional>
#include <memory>

#include "base/result.h"
#include "backend/webserver/http_types.h"
#include "backend/webserver/internal/websocket/conn.h"

namespace trevanik::webserver {

// The connection's side of one request; the server implements it.
class Exchange {
  public:
    virtual ~Exchange() = default;
    // Writes the answer; called once, from any thread.
    virtual void deliver(Response response) = 0;
    virtual bool gone() const = 0;
    virtual void onGone(std::function<void()> callback) = 0;
    virtual Result<std::shared_ptr<websocket::Conn>> upgrade(const websocket::ConnOptions& options,
                                                             websocket::ConnEvents events) = 0;
};

class Responder {
  public:
    explicit Responder(std::shared_ptr<Exchange> exchange);

    // Sends the answer. Any thread; the first call counts, later ones do nothing, and so does a
    // call after the client went away.
    void send(Response response) const;

    // True once the client has gone away or the server has given up on the request; an answer
    // would be dropped.
    bool gone() const;

    // Runs the callback once when the client goes away before the answer is sent (at once when
    // it already has). It runs on a network thread and must not wait.
    void onGone(std::function<void()> callback) const;

    // Answers a WebSocket handshake and turns the connection into a WebSocket connection whose
    // events go to `events`. Only from inside the handler's own call. Fails, after answering 400,
    // when the request asks for no WebSocket.
    Result<std::shared_ptr<websocket::Conn>> upgradeWebSocket(const websocket::ConnOptions& options,
                                                              websocket::ConnEvents events) const;

  private:
    struct State;
    std::shared_ptr<State> state_;
};

using Handler = std::function<void(const Request& request, Responder responder)>;

}  // namespace trevanik::webserver
