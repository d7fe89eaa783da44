// The fake's network side; the only file of the fake that includes Beast.
#include "tests/support/fake_obs/fake_obs.h"

#include <openssl/evp.h>
#include <openssl/rand.h>
#include <openssl/sha.h>

#include <deque>
#include <future>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "tests/support/fake_obs/model.h"

namespace trevanik::fake_obs {

namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

namespace {

// EVP_EncodeBlock writes 4 characters per started 3 bytes plus a NUL, hence the +1 before resizing
// to the returned length; a 32-byte digest needs 45 and leaves 44.
std::string base64(const unsigned char* data, std::size_t size) {
    std::string out(4 * ((size + 2) / 3) + 1, '\0');
    const int n =
        EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()), data, static_cast<int>(size));
    out.resize(static_cast<std::size_t>(n));
    return out;
}

// One step of the obs-websocket auth string, which identify applies twice.
std::string base64Sha256(const std::string& text) {
    unsigned char digest[SHA256_DIGEST_LENGTH];
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest);
    return base64(digest, sizeof digest);
}

// 24 bytes encode to exactly 32 characters with no padding.
std::string randomToken() {
    unsigned char bytes[24];
    RAND_bytes(bytes, sizeof bytes);
    return base64(bytes, sizeof bytes);
}

// The obs-websocket envelope: opcode in "op", payload in "d".
std::string message(int op, Json d) {
    return Json{{"op", op}, {"d", std::move(d)}}.dump();
}

}  // namespace

class Connection;

// Owns the io_context and the one thread that runs it; connection handling and the password,
// sendHello and hung flags live on that thread, and public setters reach them through runOnIo.
class FakeObsServer::Impl {
  public:
    explicit Impl(Options options) : options_(std::move(options)), acceptor_(ioc_) {
        model.setObsVersion(options_.obsVersion, options_.webSocketVersion);
        password = options_.password;
        // Opened before the thread starts, so port() is valid as soon as the constructor returns.
        openAcceptor(static_cast<unsigned short>(options_.port));
        thread_ = std::thread([this] { ioc_.run(); });
    }

    ~Impl();

    // Runs fn on the I/O thread and waits for it.
    void runOnIo(std::function<void()> fn) {
        std::promise<void> done;
        net::post(ioc_, [&] {
            fn();
            done.set_value();
        });
        done.get_future().wait();
    }

    // Port 0 lets the system choose; port_ is read back so startListening can reopen the same
    // port, and reuse_address lets that rebind right after a close.
    void openAcceptor(unsigned short port) {
        tcp::endpoint ep(net::ip::make_address("127.0.0.1"), port);
        acceptor_.open(ep.protocol());
        acceptor_.set_option(net::socket_base::reuse_address(true));
        acceptor_.bind(ep);
        acceptor_.listen();
        port_ = acceptor_.local_endpoint().port();
        accept();
    }

    void accept();
    void forEachConnection(const std::function<void(Connection&)>& fn);

    Model model;
    Options options_;
    std::string password;
    bool sendHello = true;
    // Set by stopReadingAfterNextMessage; each connection stops its read loop after handling its
    // next message.
    bool hung = false;
    int port_ = 0;

    net::io_context ioc_;
    // Keeps ioc_.run() from returning while idle; the destructor resets it so the thread can
    // finish.
    std::optional<net::executor_work_guard<net::io_context::executor_type>> work_{
        net::make_work_guard(ioc_)};
    tcp::acceptor acceptor_;
    // Weak, so a connection is freed when its last pending handler ends; expired entries are
    // pruned on each accept.
    std::vector<std::weak_ptr<Connection>> connections_;
    // Strong references that keep hung connections and their sockets alive until a drop ends them.
    std::vector<std::shared_ptr<Connection>> parked;
    std::thread thread_;
};

// Kept alive by the shared_ptr captured in each pending handler. Flow: read the HTTP upgrade,
// accept the WebSocket, send Hello, then loop reading messages; ended_ marks the end once.
class Connection : public std::enable_shared_from_this<Connection> {
  public:
    Connection(FakeObsServer::Impl& server, tcp::socket socket, int number)
        : server_(server), ws_(std::move(socket)), number_(number) {}

    void start() {
        // The HTTP request is read by hand so the offered subprotocol can be recorded and echoed
        // before the WebSocket accept.
        http::async_read(ws_.next_layer(), buffer_, request_,
                         [self = shared_from_this()](beast::error_code ec, std::size_t) {
                             if (ec) return self->closed();
                             self->accept();
                         });
    }

    // Queues text and keeps at most one async_write in flight; sends after the end are discarded.
    void send(std::string text) {
        if (ended_) return;
        out_.push_back(std::move(text));
        if (!writing_) writeNext();
    }

    void close(std::uint16_t code, const std::string& reason) {
        // Starts a closing handshake and drops the socket whether or not it succeeds.
        if (ended_) return;
        ws_.async_close(websocket::close_reason(static_cast<websocket::close_code>(code), reason),
                        [self = shared_from_this()](beast::error_code) { self->drop(); });
    }

    void drop() {
        beast::error_code ignored;
        // Closing the socket makes pending operations fail, which ends their handlers.
        beast::get_lowest_layer(ws_).socket().close(ignored);
        closed();
    }

    bool identified() const { return identified_ && !ended_; }
    bool open() const { return !ended_; }

  private:
    void accept() {
        std::string offered(request_[http::field::sec_websocket_protocol]);
        server_.model.noteSubprotocol(offered);
        // Substring match, so a list such as "x, obswebsocket.json" also qualifies; the header is
        // echoed only when offered.
        const bool json = offered.find("obswebsocket.json") != std::string::npos;
        ws_.set_option(websocket::stream_base::decorator([json](websocket::response_type& res) {
            if (json) res.set(http::field::sec_websocket_protocol, "obswebsocket.json");
        }));
        ws_.async_accept(request_, [self = shared_from_this()](beast::error_code ec) {
            if (ec) return self->closed();
            self->hello();
            self->read();
        });
    }

    // Op 0 Hello, queued before the read loop starts; with a password, a fresh salt and challenge
    // per connection are kept for identify.
    void hello() {
        if (!server_.sendHello) return;
        Json d{{"obsWebSocketVersion", server_.options_.webSocketVersion}, {"rpcVersion", 1}};
        if (!server_.password.empty()) {
            salt_ = randomToken();
            challenge_ = randomToken();
            d["authentication"] = {{"challenge", challenge_}, {"salt", salt_}};
        }
        send(message(0, d));
    }

    void read() {
        ws_.async_read(buffer_, [self = shared_from_this()](beast::error_code ec, std::size_t) {
            if (ec) return self->closed();
            std::string text = beast::buffers_to_string(self->buffer_.data());
            // Consumed whole so the next read starts with an empty buffer.
            self->buffer_.consume(self->buffer_.size());
            self->onMessage(text);
            // A drop during onMessage sets ended_ and ends the loop here.
            if (self->ended_) return;
            if (!self->server_.hung) {
                self->read();
            } else {
                self->server_.parked.push_back(self);  // keeps the socket open, unread
            }
        });
    }

    void onMessage(const std::string& text) {
        // Parses without exceptions; malformed JSON comes back discarded and is answered with
        // close code 4002.
        Json msg = Json::parse(text, nullptr, false);
        if (msg.is_discarded() || !msg.is_object() || !msg.contains("op") ||
            !msg["op"].is_number_integer()) {
            return close(4002, "Unable to decode message");  // DecodeError
        }
        const Json d = msg.value("d", Json::object());
        // Op 1 Identify, op 6 Request; other opcodes are ignored.
        switch (msg["op"].get<int>()) {
            case 1: return identify(d);
            case 6: return request(d);
            default: return;
        }
    }

    void identify(const Json& d) {
        if (identified_) return close(4010, "Already identified");
        if (!server_.password.empty()) {
            // Expected value: base64(sha256(base64(sha256(password + salt)) + challenge)).
            const std::string expected =
                base64Sha256(base64Sha256(server_.password + salt_) + challenge_);
            if (!d.contains("authentication") || d["authentication"] != expected) {
                return close(4009, "Authentication failed.");
            }
        }
        identified_ = true;
        server_.model.noteIdentified(d);
        // Op 2 Identified.
        send(message(2, Json{{"negotiatedRpcVersion", 1}}));
    }

    void request(const Json& d) {
        if (!identified_) return close(4007, "Not identified");
        const std::string type = d.value("requestType", "");
        const Json id = d.value("requestId", Json(""));
        const Json data = d.contains("requestData") ? d["requestData"] : Json();
        // Logged before faults are checked, so faulted requests still appear in the log.
        server_.model.logRequest(LoggedRequest{type, data, number_});
        auto fault = server_.model.takeFault(type, data);
        // Builds an op 7 response; comment is added only when non-empty and responseData only when
        // non-null.
        auto respond = [type, id](const Reply& r) {
            Json out{{"requestType", type},
                     {"requestId", id},
                     {"requestStatus", {{"result", r.ok}, {"code", r.code}}}};
            if (!r.comment.empty()) out["requestStatus"]["comment"] = r.comment;
            if (!r.data.is_null()) out["responseData"] = r.data;
            return message(7, out);
        };
        if (!fault) return send(respond(server_.model.handle(type, data)));
        switch (fault->action) {
            case FaultAction::Fail:
                return send(respond(Reply{false, fault->code, fault->comment, nullptr}));
            case FaultAction::NoReply: return;
            case FaultAction::Drop: return drop();
            case FaultAction::Delay: {
                // The timer is captured in its own handler so it lives until it fires; the model
                // handles the request only then, so the reply reflects the state at that moment.
                auto timer = std::make_shared<net::steady_timer>(server_.ioc_, fault->delay);
                timer->async_wait(
                    [self = shared_from_this(), timer, type, data, respond](beast::error_code) {
                        self->send(respond(self->server_.model.handle(type, data)));
                    });
                return;
            }
        }
    }

    void writeNext() {
        if (out_.empty() || ended_) {
            writing_ = false;
            return;
        }
        writing_ = true;
        // The front entry stays queued until the write finishes, because the buffer points into
        // it.
        ws_.async_write(net::buffer(out_.front()),
                        [self = shared_from_this()](beast::error_code ec, std::size_t) {
                            self->out_.pop_front();
                            if (ec) {
                                self->writing_ = false;
                                return self->closed();
                            }
                            self->writeNext();
                        });
    }

    // Idempotent, so the model hears of each connection's end once.
    void closed() {
        if (ended_) return;
        ended_ = true;
        server_.model.noteClosed(identified_);
    }

    FakeObsServer::Impl& server_;
    websocket::stream<beast::tcp_stream> ws_;
    int number_;
    beast::flat_buffer buffer_;
    http::request<http::string_body> request_;
    std::deque<std::string> out_;
    bool writing_ = false;
    bool identified_ = false;
    bool ended_ = false;
    std::string salt_;
    std::string challenge_;
};

FakeObsServer::Impl::~Impl() {
    // Acceptor and connections are shut on the I/O thread before the work guard goes and the
    // thread is stopped and joined.
    runOnIo([this] {
        beast::error_code ignored;
        acceptor_.close(ignored);
        forEachConnection([](Connection& c) { c.drop(); });
    });
    work_.reset();
    ioc_.stop();
    thread_.join();
}

void FakeObsServer::Impl::accept() {
    // Re-arms after each connection; an error, as after the acceptor is closed, ends the loop
    // until openAcceptor starts it again.
    acceptor_.async_accept([this](beast::error_code ec, tcp::socket socket) {
        if (ec) return;  // the acceptor was closed
        auto c = std::make_shared<Connection>(*this, std::move(socket), model.noteAccepted());
        std::erase_if(connections_, [](const auto& w) { return w.expired(); });
        connections_.push_back(c);
        c->start();
        accept();
    });
}

void FakeObsServer::Impl::forEachConnection(const std::function<void(Connection&)>& fn) {
    for (auto& weak : connections_) {
        if (auto c = weak.lock()) fn(*c);
    }
    // After fn, parked connections that are no longer open are released.
    std::erase_if(parked, [](const auto& c) { return !c->open(); });
}

FakeObsServer::FakeObsServer() : FakeObsServer(Options{}) {}

FakeObsServer::FakeObsServer(Options options) : impl_(std::make_unique<Impl>(std::move(options))) {}

FakeObsServer::~FakeObsServer() = default;

int FakeObsServer::port() const {
    return impl_->port_;
}

void FakeObsServer::addScene(const std::string& name) {
    impl_->model.addScene(name);
}

void FakeObsServer::addInput(const std::string& name, const std::string& kind, Json settings) {
    impl_->model.addInput(name, kind, std::move(settings));
}

std::int64_t FakeObsServer::addSceneItem(const std::string& scene, const std::string& sourceName,
                                         bool enabled) {
    return impl_->model.addSceneItem(scene, sourceName, enabled);
}

void FakeObsServer::setInputKinds(std::vector<std::string> kinds) {
    impl_->model.setInputKinds(std::move(kinds));
}

void FakeObsServer::setDefaultSettings(const std::string& kind, Json settings) {
    impl_->model.setDefaultSettings(kind, std::move(settings));
}

void FakeObsServer::setVideoSize(int width, int height) {
    impl_->model.setVideoSize(width, height);
}

void FakeObsServer::setVirtualCamActive(bool active, bool emit) {
    impl_->model.setVirtualCamActive(active);
    if (emit) {
        // Sent with intent 1 << 6 rather than emitEvent's default.
        emitEvent("VirtualcamStateChanged",
                  Json{{"outputActive", active},
                       {"outputState",
                        active ? "OBS_WEBSOCKET_OUTPUT_STARTED" : "OBS_WEBSOCKET_OUTPUT_STOPPED"}},
                  1 << 6);
    }
}

void FakeObsServer::setLateRemoval(int requestsStillKnown) {
    impl_->model.setLateRemoval(requestsStillKnown);
}

std::vector<std::string> FakeObsServer::sceneNames() const {
    return impl_->model.sceneNames();
}

std::vector<SceneItem> FakeObsServer::sceneItems(const std::string& scene) const {
    return impl_->model.sceneItems(scene);
}

std::optional<Input> FakeObsServer::input(const std::string& name) const {
    return impl_->model.input(name);
}

std::vector<std::string> FakeObsServer::inputNames() const {
    return impl_->model.inputNames();
}

void FakeObsServer::setPassword(std::string password) {
    // Read by hello and identify on the I/O thread, so set there too.
    impl_->runOnIo([&] { impl_->password = std::move(password); });
}

void FakeObsServer::setSendHello(bool send) {
    impl_->runOnIo([&] { impl_->sendHello = send; });
}

void FakeObsServer::stopListening() {
    // Closes the acceptor first so no new connection arrives while existing ones are dropped.
    impl_->runOnIo([this] {
        beast::error_code ignored;
        impl_->acceptor_.close(ignored);
        impl_->forEachConnection([](Connection& c) { c.drop(); });
    });
}

void FakeObsServer::startListening() {
    impl_->runOnIo([this] {
        // Reopens only when closed, on the port chosen at start.
        if (!impl_->acceptor_.is_open())
            impl_->openAcceptor(static_cast<unsigned short>(impl_->port_));
    });
}

void FakeObsServer::stopReadingAfterNextMessage() {
    impl_->runOnIo([this] { impl_->hung = true; });
}

void FakeObsServer::dropConnections() {
    impl_->runOnIo([this] { impl_->forEachConnection([](Connection& c) { c.drop(); }); });
}

void FakeObsServer::closeConnections(std::uint16_t code, const std::string& reason) {
    // code and reason are safe to capture by reference because runOnIo waits.
    impl_->runOnIo(
        [&] { impl_->forEachConnection([&](Connection& c) { c.close(code, reason); }); });
}

int FakeObsServer::connectionsAccepted() const {
    return impl_->model.accepted();
}

int FakeObsServer::identifiedConnections() const {
    return impl_->model.identified();
}

std::optional<Json> FakeObsServer::lastIdentify() const {
    return impl_->model.lastIdentify();
}

std::optional<std::string> FakeObsServer::lastSubprotocolOffered() const {
    return impl_->model.lastSubprotocol();
}

void FakeObsServer::emitEvent(const std::string& type, Json data, int intent) {
    // Op 5 Event.
    const std::string text = message(
        5, Json{{"eventType", type}, {"eventIntent", intent}, {"eventData", std::move(data)}});
    sendRaw(text);
}

void FakeObsServer::sendRaw(const std::string& text) {
    impl_->runOnIo([&] {
        impl_->forEachConnection([&](Connection& c) {
            // Only identified, still-open connections receive it.
            if (c.identified()) c.send(text);
        });
    });
}

void FakeObsServer::addFault(Fault fault) {
    impl_->model.addFault(std::move(fault));
}

void FakeObsServer::clearFaults() {
    impl_->model.clearFaults();
}

std::vector<LoggedRequest> FakeObsServer::requests() const {
    return impl_->model.requests();
}

std::vector<std::string> FakeObsServer::requestTypes() const {
    // Built from one snapshot of the log.
    std::vector<std::string> types;
    for (const auto& r : impl_->model.requests()) types.push_back(r.type);
    return types;
}

void FakeObsServer::clearRequests() {
    impl_->model.clearRequests();
}

bool FakeObsServer::waitUntil(const std::function<bool()>& pred, Millis timeout) const {
    return impl_->model.waitUntil(pred, timeout);
}

bool FakeObsServer::waitForIdentified(int count, Millis timeout) const {
    return waitUntil([&] { return identifiedConnections() >= count; }, timeout);
}

// Counts occurrences of type across all connections since the last clearRequests.
bool FakeObsServer::waitForRequest(const std::string& type, int count, Millis timeout) const {
    return waitUntil(
        [&] {
            const auto types = requestTypes();
            return std::count(types.begin(), types.end(), type) >= count;
        },
        timeout);
}

}  // namespace trevanik::fake_obs
