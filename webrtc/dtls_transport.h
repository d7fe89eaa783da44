// The DTLS 1.2 handshake that keys SRTP (RFC 5764): OpenSSL over datagrams that the ICE
// transport carries. The peer's certificate must match the fingerprint of its description.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <deque>
#include <functional>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "base/result.h"
#include "webrtc/certificate.h"
#include "webrtc/srtp_keys.h"
#include "webrtc/ssl_holders.h"

namespace webrtc {

// The settings every handshake of this run shares: our certificate and the SRTP profile.
class DtlsContext {
  public:
    static trevanik::Result<std::shared_ptr<const DtlsContext>> Create(
        std::shared_ptr<const Certificate> certificate);
    SSL_CTX* get() const { return ctx_.get(); }
    const sdp::Fingerprint& fingerprint() const { return certificate_->fingerprint(); }

  private:
    DtlsContext() = default;
    std::shared_ptr<const Certificate> certificate_;
    SslCtxPtr ctx_;
    BioMethodPtr datagramBio_;
    friend class DtlsTransport;
};

class DtlsTransport {
  public:
    struct Callbacks {
        std::function<void(std::span<const std::uint8_t>)> send;  // one datagram to the peer
        std::function<void(const SrtpKeys&)> connected;
        std::function<void(const std::string& reason)> failed;
        std::function<void()> closedByPeer;
    };

    // Every call must come from one thread (the main loop's).
    static trevanik::Result<std::unique_ptr<DtlsTransport>> Create(
        std::shared_ptr<const DtlsContext> context, bool client, sdp::Fingerprint expected,
        Callbacks callbacks);
    ~DtlsTransport();
    DtlsTransport(const DtlsTransport&) = delete;
    DtlsTransport& operator=(const DtlsTransport&) = delete;

    // Begins the handshake (a client sends its hello; a server waits for one).
    void start();
    void receive(std::span<const std::uint8_t> datagram);
    // When the next retransmission is due, if one is pending.
    std::optional<std::chrono::milliseconds> timeout();
    void handleTimeout();
    // Sends close_notify when the association is up.
    void close();

    bool connected() const { return state_ == State::Connected; }

  private:
    enum class State { New, Handshaking, Connected, Failed, Closed };
    DtlsTransport(std::shared_ptr<const DtlsContext> context, sdp::Fingerprint expected,
                  Callbacks callbacks);
    void continueHandshake();
    void readRecords();
    void flush();
    void fail(const std::string& reason);
    static int verifyPeer(X509_STORE_CTX* store, void* arg);

    friend class DtlsContext;
    friend struct DatagramBio;

    std::shared_ptr<const DtlsContext> context_;
    sdp::Fingerprint expected_;
    Callbacks callbacks_;
    SslPtr ssl_;
    State state_ = State::New;
    std::optional<bool> fingerprintMatched_;  // set once the peer's certificate is seen
    std::deque<std::vector<std::uint8_t>> incoming_;
    std::vector<std::vector<std::uint8_t>> outgoing_;
};

}  // namespace webrtc
