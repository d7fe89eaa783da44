// One byte stream for plain and TLS connections alike. Beast's HTTP and WebSocket code is compiled
// once, for this type; only the few calls below differ between the two.
#pragma once

#include <algorithm>
#include <memory>
#include <optional>
#include <string>
#include <utility>

#include <boost/asio.hpp>
#include <boost/asio/any_completion_handler.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/beast/core.hpp>

namespace trevanik::webserver::net {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using ErrorCode = beast::error_code;

class AnyStream {
  public:
    using executor_type = asio::any_io_executor;
    using IoHandler = asio::any_completion_handler<void(ErrorCode, std::size_t)>;
    using DoneHandler = asio::any_completion_handler<void(ErrorCode)>;

    AnyStream(tcp::socket socket, asio::ssl::context* tls)
        : impl_(std::make_unique<Impl>(std::move(socket), tls)) {}

    executor_type get_executor() { return impl_->socket.get_executor(); }

    template <class Buffers, class Token>
    auto async_read_some(const Buffers& buffers, Token&& token) {
        asio::mutable_buffer first;
        for (auto it = asio::buffer_sequence_begin(buffers);
             it != asio::buffer_sequence_end(buffers); ++it) {
            if (asio::mutable_buffer(*it).size() > 0) {
                first = *it;
                break;
            }
        }
        return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
            [this](auto handler, asio::mutable_buffer b) {
                impl_->readSome(b, IoHandler(std::move(handler)));
            },
            token, first);
    }

    // Several buffers (a frame header and its payload) go out as one write, so that small
    // messages are not split into separate segments.
    template <class Buffers, class Token>
    auto async_write_some(const Buffers& buffers, Token&& token) {
        asio::const_buffer out;
        std::size_t nonEmpty = 0;
        for (auto it = asio::buffer_sequence_begin(buffers);
             it != asio::buffer_sequence_end(buffers); ++it) {
            if (asio::const_buffer(*it).size() > 0 && nonEmpty++ == 0) out = *it;
        }
        if (nonEmpty > 1) {
            constexpr std::size_t kMaxGather = 64 * 1024;
            auto& scratch = impl_->scratch;
            scratch.clear();
            for (auto it = asio::buffer_sequence_begin(buffers);
                 it != asio::buffer_sequence_end(buffers) && scratch.size() < kMaxGather; ++it) {
                asio::const_buffer b(*it);
                std::size_t take = std::min(b.size(), kMaxGather - scratch.size());
                scratch.append(static_cast<const char*>(b.data()), take);
            }
            out = asio::buffer(scratch);
        }
        return asio::async_initiate<Token, void(ErrorCode, std::size_t)>(
            [this](auto handler, asio::const_buffer b) {
                impl_->writeSome(b, IoHandler(std::move(handler)));
            },
            token, out);
    }

    // The TLS handshake; completes at once for a plain connection.
    void handshake(DoneHandler handler) {
        if (!impl_->ssl) {
            asio::post(get_executor(),
                       [h = std::move(handler)]() mutable { std::move(h)(ErrorCode{}); });
            return;
        }
        impl_->ssl->async_handshake(asio::ssl::stream_base::server, std::move(handler));
    }

    tcp::socket& socket() { return impl_->socket; }

    void close() {
        ErrorCode ec;
        impl_->socket.close(ec);
    }

    // Closes with a reset: what the kernel still holds to send is dropped at once, where a close
    // would leave it waiting, for minutes, for a client that does not read.
    void abort() {
        ErrorCode ec;
        impl_->socket.set_option(asio::socket_base::linger(true, 0), ec);
        impl_->socket.close(ec);
    }

  private:
    struct Impl {
        Impl(tcp::socket s, asio::ssl::context* tls) : socket(std::move(s)) {
            if (tls != nullptr) ssl.emplace(socket, *tls);
        }
        void readSome(asio::mutable_buffer b, IoHandler h) {
            if (ssl) {
                ssl->async_read_some(b, std::move(h));
            } else {
                socket.async_read_some(b, std::move(h));
            }
        }
        void writeSome(asio::const_buffer b, IoHandler h) {
            if (ssl) {
                ssl->async_write_some(b, std::move(h));
            } else {
                socket.async_write_some(b, std::move(h));
            }
        }
        tcp::socket socket;
        std::optional<asio::ssl::stream<tcp::socket&>> ssl;
        std::string scratch;
    };
    std::unique_ptr<Impl> impl_;
};

// What Beast calls to end the connection after a WebSocket close or a failure.
inline void beast_close_socket(AnyStream& stream) {
    stream.close();
}

[[maybe_unused]] inline void teardown(beast::role_type, AnyStream& stream, ErrorCode& ec) {
    stream.close();
    ec = {};
}

template <class Handler>
void async_teardown(beast::role_type, AnyStream& stream, Handler&& handler) {
    stream.close();
    asio::post(stream.get_executor(), beast::bind_front_handler(std::move(handler), ErrorCode{}));
}

}  // namespace trevanik::webserver::net
