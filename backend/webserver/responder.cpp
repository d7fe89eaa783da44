#include "backend/webserver/responder.h"

#include <atomic>
#include <exception>

namespace trevanik::webserver {

// Shared by every copy of one request's responder; the last copy to go answers for a handler
// that never did, unless it goes because the handler faulted: the server then drops the request.
struct Responder::State {
    explicit State(std::shared_ptr<Exchange> e) : exchange(std::move(e)) {}
    ~State() {
        if (!answered.exchange(true) && std::uncaught_exceptions() == 0) {
            exchange->deliver(Response{});
        }
    }
    std::shared_ptr<Exchange> exchange;
    std::atomic<bool> answered{false};
};

Responder::Responder(std::shared_ptr<Exchange> exchange)
    : state_(std::make_shared<State>(std::move(exchange))) {}

void Responder::send(Response response) const {
    if (state_->answered.exchange(true)) return;
    state_->exchange->deliver(std::move(response));
}

bool Responder::gone() const {
    return state_->exchange->gone();
}

void Responder::onGone(std::function<void()> callback) const {
    state_->exchange->onGone(std::move(callback));
}

Result<std::shared_ptr<websocket::Conn>> Responder::upgradeWebSocket(
    const websocket::ConnOptions& options, websocket::ConnEvents events) const {
    if (state_->answered.exchange(true)) {
        return Error("websocket: the response has already been written");
    }
    return state_->exchange->upgrade(options, std::move(events));
}

}  // namespace trevanik::webserver
