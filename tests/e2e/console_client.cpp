// The rig's only translation unit with Beast.
#include "tests/e2e/console_client.h"

#include <deque>
#include <optional>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace trevanik::e2e {

namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// Sizes the buffer with encoded_size, then shrinks it to the count encode actually wrote.
std::string base64(const std::string& text) {
    std::string out(beast::detail::base64::encoded_size(text.size()), '\0');
    out.resize(beast::detail::base64::encode(out.data(), text.data(), text.size()));
    return out;
}

}  // namespace

// All Beast types live here, so the header stays free of them. ioc runs only inside run(), on the
// caller's thread.
struct ConsoleClient::Impl {
    net::io_context ioc;
    beast::websocket::stream<beast::tcp_stream> ws{ioc};
    std::deque<nlohmann::json> passedOver;  // messages read while waiting for another action

    // Runs one asynchronous step to its end; the stream's own expiry bounds it, after which the
    // step fails with a time-out and the connection is gone.
    template <class Start>
    beast::error_code run(std::chrono::milliseconds limit, Start start) {
        // result stays empty if the handler never ran before ioc.run returned; value_or then
        // reports a timeout.
        std::optional<beast::error_code> result;
        // When this expiry passes, the pending operation ends with a timeout error and the stream
        // closes.
        beast::get_lowest_layer(ws).expires_after(limit);
        start([&result](beast::error_code ec, auto&&...) { result = ec; });
        // A previous run() leaves the context stopped. Without restart, run() would return at once
        // and every step would look like a timeout.
        ioc.restart();
        ioc.run();
        return result.value_or(beast::error::timeout);
    }
};

ConsoleClient::ConsoleClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

ConsoleClient::~ConsoleClient() {
    beast::error_code ignored;
    // Closes the TCP socket directly, with no WebSocket close handshake, and ignores any error.
    beast::get_lowest_layer(impl_->ws).socket().close(ignored);
}

Result<std::unique_ptr<ConsoleClient>> ConsoleClient::connect(const std::string& host, int port,
                                                              const std::string& user,
                                                              const std::string& password,
                                                              std::chrono::milliseconds limit) {
    auto impl = std::make_unique<Impl>();
    // make_address accepts only an IP literal; host names are not resolved here.
    tcp::endpoint endpoint(net::ip::make_address(host), static_cast<unsigned short>(port));
    auto ec = impl->run(limit, [&](auto handler) {
        beast::get_lowest_layer(impl->ws).async_connect(endpoint, handler);
    });
    if (ec)
        return Error("failed to connect to the console at " + host + ":" + std::to_string(port) +
                     ": " + ec.message());
    // The decorator adds the header to the upgrade request, so it must be set before
    // async_handshake.
    if (!user.empty()) {
        std::string auth = "Basic " + base64(user + ":" + password);
        impl->ws.set_option(
            beast::websocket::stream_base::decorator([auth](beast::websocket::request_type& req) {
                req.set(beast::http::field::authorization, auth);
            }));
    }
    std::string hostHeader = host + ":" + std::to_string(port);
    ec = impl->run(limit,
                   [&](auto handler) { impl->ws.async_handshake(hostHeader, "/ws", handler); });
    if (ec) return Error("WebSocket handshake on /ws failed: " + ec.message());
    // Reads wait as long as each call allows; the stream's expiry is set per step.
    beast::get_lowest_layer(impl->ws).expires_never();
    return std::unique_ptr<ConsoleClient>(new ConsoleClient(std::move(impl)));
}

Status ConsoleClient::send(const std::string& action, const nlohmann::json& payload) {
    // Every command goes out as one object with "action" and "payload".
    std::string text = nlohmann::json{{"action", action}, {"payload", payload}}.dump();
    impl_->ws.text(true);
    // Writes always get a fixed 5 s limit, whatever limit connect was given.
    auto ec = impl_->run(std::chrono::seconds(5),
                         [&](auto handler) { impl_->ws.async_write(net::buffer(text), handler); });
    if (ec) return Error("failed to send " + action + ": " + ec.message());
    return Status::success();
}

Result<nlohmann::json> ConsoleClient::waitFor(const std::string& action,
                                              std::chrono::milliseconds limit) {
    auto matches = [&action](const nlohmann::json& m) {
        return m.is_object() && m.value("action", "") == action;
    };
    // Stored messages are checked first. Only the first match is removed; the others keep their
    // order.
    for (auto it = impl_->passedOver.begin(); it != impl_->passedOver.end(); ++it) {
        if (matches(*it)) {
            nlohmann::json payload = it->value("payload", nlohmann::json());
            impl_->passedOver.erase(it);
            return payload;
        }
    }
    // The deadline is fixed once, so messages for other actions do not extend the total wait.
    auto deadline = std::chrono::steady_clock::now() + limit;
    for (;;) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
            deadline - std::chrono::steady_clock::now());
        // duration_cast truncates, so less than 1 ms remaining counts as time up.
        if (left.count() <= 0) return Error("no \"" + action + "\" message in time");
        beast::flat_buffer buffer;
        auto ec = impl_->run(left, [&](auto handler) { impl_->ws.async_read(buffer, handler); });
        if (ec) return Error("waiting for \"" + action + "\": " + ec.message());
        // With exceptions off, invalid text parses to a discarded value. That value is not an
        // object, so it never matches and is queued in passedOver.
        auto message =
            nlohmann::json::parse(beast::buffers_to_string(buffer.data()), nullptr, false);
        // A matching message without "payload" yields null.
        if (matches(message)) return message.value("payload", nlohmann::json());
        impl_->passedOver.push_back(std::move(message));
    }
}

}  // namespace trevanik::e2e
