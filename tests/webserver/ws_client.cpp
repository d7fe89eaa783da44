#include <future>

#include <boost/asio.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/websocket.hpp>

#include "tests/webserver/support.h"

namespace trevanik::webserver::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace ws = beast::websocket;
using tcp = asio::ip::tcp;

// Everything runs on the client's one I/O thread; callers post work there and wait.
struct WsClient::Impl {
    asio::io_context ioc;
    ws::stream<tcp::socket> stream{ioc};
    beast::flat_buffer buffer;
    std::mutex mu;
    std::condition_variable cv;
    std::deque<std::string> received;
    // closed is set on any read error; code and reason are filled only when the peer sent a close
    // frame, otherwise they stay 0 and empty.
    bool closed = false;
    int code = 0;
    std::string reason;
    // Keeps ioc.run from returning once reading stops, so work posted later by send, close or the
    // destructor still runs.
    std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
    std::thread thread;

    void readNext() {
        // Only one read is ever outstanding: the next one is started from this handler, and only
        // after a success, so reading ends at the first error.
        stream.async_read(buffer, [this](beast::error_code ec, std::size_t) {
            std::lock_guard lock(mu);
            if (ec) {
                closed = true;
                if (ec == ws::error::closed) {
                    code = static_cast<int>(stream.reason().code);
                    reason.assign(stream.reason().reason.data(), stream.reason().reason.size());
                }
            } else {
                received.push_back(beast::buffers_to_string(buffer.data()));
                // Emptying the buffer keeps the next message from being appended to this one.
                buffer.consume(buffer.size());
            }
            cv.notify_all();
            if (!ec) readNext();
        });
    }
};

std::unique_ptr<WsClient> WsClient::connect(
    unsigned short port, std::vector<std::pair<std::string, std::string>> headers) {
    auto impl = std::make_unique<Impl>();
    beast::error_code ec;
    impl->stream.next_layer().connect(tcp::endpoint(asio::ip::make_address("127.0.0.1"), port), ec);
    if (ec) return nullptr;
    impl->stream.set_option(ws::stream_base::decorator([headers](ws::request_type& req) {
        for (const auto& [name, value] : headers) req.set(name, value);
    }));
    impl->stream.handshake("127.0.0.1:" + std::to_string(port), "/ws", ec);
    if (ec) return nullptr;
    // Zero lifts Beast's message size limit.
    impl->stream.read_message_max(0);
    impl->guard.emplace(asio::make_work_guard(impl->ioc));
    // The Impl stays at this address after being moved into the WsClient, so the raw pointer stays
    // valid until the destructor joins the thread.
    Impl* raw = impl.get();
    asio::post(impl->ioc, [raw] { raw->readNext(); });
    impl->thread = std::thread([raw] { raw->ioc.run(); });
    return std::unique_ptr<WsClient>(new WsClient(std::move(impl)));
}

WsClient::WsClient(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

WsClient::~WsClient() {
    asio::post(impl_->ioc, [impl = impl_.get()] {
        beast::error_code ec;
        impl->stream.next_layer().close(ec);
    });
    impl_->guard.reset();
    impl_->thread.join();
}

void WsClient::send(const std::string& text) {
    std::promise<void> done;
    // Capturing text and done by reference works because send blocks until the write handler has
    // run.
    asio::post(impl_->ioc, [this, &text, &done] {
        impl_->stream.text(true);
        impl_->stream.async_write(asio::buffer(text),
                                  [&done](beast::error_code, std::size_t) { done.set_value(); });
    });
    done.get_future().wait();
}

std::optional<std::string> WsClient::next(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mu);
    impl_->cv.wait_for(lock, timeout, [&] { return !impl_->received.empty() || impl_->closed; });
    // A timeout, or a close with nothing queued, gives nullopt; messages queued before the close
    // are still returned.
    if (impl_->received.empty()) return std::nullopt;
    std::string msg = std::move(impl_->received.front());
    impl_->received.pop_front();
    return msg;
}

bool WsClient::waitClosed(std::chrono::milliseconds timeout) {
    std::unique_lock lock(impl_->mu);
    return impl_->cv.wait_for(lock, timeout, [&] { return impl_->closed; });
}

int WsClient::closeCode() {
    std::lock_guard lock(impl_->mu);
    return impl_->code;
}

std::string WsClient::closeReason() {
    std::lock_guard lock(impl_->mu);
    return impl_->reason;
}

void WsClient::close() {
    std::promise<void> done;
    asio::post(impl_->ioc, [this, &done] {
        impl_->stream.async_close(ws::close_code::normal,
                                  [&done](beast::error_code) { done.set_value(); });
    });
    done.get_future().wait();
}

}  // namespace trevanik::webserver::testing
