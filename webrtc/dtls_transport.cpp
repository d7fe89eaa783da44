/*
 * Runs DTLS 1.2 for one peer over datagrams that the caller carries; there is no socket here.
 * DtlsContext holds the shared SSL_CTX and a custom BIO method. Each DtlsTransport owns an SSL
 * whose BIO queues the datagrams given to receive and collects outgoing ones, and flush passes
 * those to the send callback after OpenSSL calls. Once the handshake completes with a matched
 * fingerprint, the SRTP keys go to connected, and later datagrams are read only for alerts.
 */
#include "webrtc/dtls_transport.h"

#include <algorithm>
#include <cstring>

#include <openssl/err.h>
#include <openssl/srtp.h>

namespace webrtc {

using trevanik::Error;

namespace {

// This MTU is given to OpenSSL both through the BIO's MTU queries and through DTLS_set_link_mtu,
// so handshake records are split to fit 1200-byte datagrams.
constexpr long kMtu = 1200;
constexpr std::size_t kKeyLen = 16;
constexpr std::size_t kSaltLen = 14;

}  // namespace

// A BIO that hands OpenSSL one queued datagram per read and takes one datagram per write, so
// that every record flight leaves as separate datagrams.
struct DatagramBio {
    static DtlsTransport* owner(BIO* bio) { return static_cast<DtlsTransport*>(BIO_get_data(bio)); }

    static int write(BIO* bio, const char* data, int len) {
        auto* t = owner(bio);
        // Writes after the BIO is detached fail; otherwise each write becomes one queued datagram
        // and is reported as fully written.
        if (!t || len < 0) return -1;
        auto* bytes = reinterpret_cast<const std::uint8_t*>(data);
        t->outgoing_.emplace_back(bytes, bytes + len);
        return len;
    }

    static int read(BIO* bio, char* buf, int len) {
        auto* t = owner(bio);
        BIO_clear_retry_flags(bio);
        // An empty queue is signalled as retry-read, which SSL reports as SSL_ERROR_WANT_READ
        // rather than as an error.
        if (!t || t->incoming_.empty()) {
            BIO_set_retry_read(bio);
            return -1;
        }
        auto datagram = std::move(t->incoming_.front());
        t->incoming_.pop_front();
        // A datagram longer than the buffer is cut to len; the rest is dropped, not kept for the
        // next read.
        int n = std::min(len, static_cast<int>(datagram.size()));
        std::memcpy(buf, datagram.data(), static_cast<std::size_t>(n));
        return n;
    }

    static long ctrl(BIO* bio, int cmd, long, void*) {
        auto* t = owner(bio);
        switch (cmd) {
            case BIO_CTRL_FLUSH: return 1;
            case BIO_CTRL_DGRAM_QUERY_MTU:
            case BIO_CTRL_DGRAM_GET_FALLBACK_MTU: return kMtu;
            case BIO_CTRL_WPENDING: return 0;
            case BIO_CTRL_PENDING:
                return t && !t->incoming_.empty() ? static_cast<long>(t->incoming_.front().size())
                                                  : 0;
            default: return 0;
        }
    }

    static int create(BIO* bio) {
        BIO_set_init(bio, 1);
        return 1;
    }
};

trevanik::Result<std::shared_ptr<const DtlsContext>> DtlsContext::Create(
    std::shared_ptr<const Certificate> certificate) {
    std::shared_ptr<DtlsContext> c(new DtlsContext());
    c->certificate_ = std::move(certificate);
    c->ctx_.reset(SSL_CTX_new(DTLS_method()));
    SSL_CTX* ctx = c->ctx_.get();
    auto fail = [](const char* what) {
        std::string detail = takeOpenSslErrors();
        return Error(detail.empty() ? std::string(what) : std::string(what) + ": " + detail);
    };
    // DTLS_method accepts any DTLS version; the checks below pin it to 1.2, load the certificate
    // and key, and offer a single SRTP profile.
    if (!ctx) return fail("failed to make the DTLS context");
    // use_srtp takes 0 for success.
    if (SSL_CTX_set_min_proto_version(ctx, DTLS1_2_VERSION) != 1 ||
        SSL_CTX_set_max_proto_version(ctx, DTLS1_2_VERSION) != 1 ||
        SSL_CTX_use_certificate(ctx, c->certificate_->x509()) != 1 ||
        SSL_CTX_use_PrivateKey(ctx, c->certificate_->key()) != 1 ||
        SSL_CTX_check_private_key(ctx) != 1 ||
        SSL_CTX_set_tlsext_use_srtp(ctx, "SRTP_AES128_CM_SHA1_80") != 0) {
        return fail("failed to set up the DTLS context");
    }
    // The peer's certificate is self-signed: it is trusted when it matches the fingerprint of the
    // peer's description, and only then.
    SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
    // The callback replaces OpenSSL's chain verification entirely; verifyPeer decides by the
    // fingerprint alone.
    SSL_CTX_set_cert_verify_callback(ctx, &DtlsTransport::verifyPeer, nullptr);
    SSL_CTX_set_options(ctx, SSL_OP_NO_QUERY_MTU | SSL_OP_NO_TICKET);
    SSL_CTX_set_read_ahead(ctx, 1);

    // One BIO type serves every session of this context; BIO_get_new_index gives it a type number
    // of its own.
    c->datagramBio_.reset(BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "datagrams"));
    BIO_METHOD* m = c->datagramBio_.get();
    if (!m || BIO_meth_set_write(m, &DatagramBio::write) != 1 ||
        BIO_meth_set_read(m, &DatagramBio::read) != 1 ||
        BIO_meth_set_ctrl(m, &DatagramBio::ctrl) != 1 ||
        BIO_meth_set_create(m, &DatagramBio::create) != 1) {
        return fail("failed to make the DTLS datagram channel");
    }
    return std::shared_ptr<const DtlsContext>(std::move(c));
}

DtlsTransport::DtlsTransport(std::shared_ptr<const DtlsContext> context, sdp::Fingerprint expected,
                             Callbacks callbacks)
    : context_(std::move(context)),
      expected_(std::move(expected)),
      callbacks_(std::move(callbacks)) {}

DtlsTransport::~DtlsTransport() {
    // The BIO points at this object: detach it before anything else can reach it.
    if (ssl_) {
        // Only the read BIO is fetched, because Create installs the same BIO for reading and
        // writing.
        if (BIO* bio = SSL_get_rbio(ssl_.get())) BIO_set_data(bio, nullptr);
    }
}

trevanik::Result<std::unique_ptr<DtlsTransport>> DtlsTransport::Create(
    std::shared_ptr<const DtlsContext> context, bool client, sdp::Fingerprint expected,
    Callbacks callbacks) {
    std::unique_ptr<DtlsTransport> t(
        new DtlsTransport(context, std::move(expected), std::move(callbacks)));
    t->ssl_.reset(SSL_new(context->get()));
    BIO* bio = t->ssl_ ? BIO_new(context->datagramBio_.get()) : nullptr;
    if (!bio) return Error("failed to make a DTLS session: " + takeOpenSslErrors());
    // Both the BIO data and the SSL app data point at the transport, so DatagramBio and verifyPeer
    // can find it.
    BIO_set_data(bio, t.get());
    SSL_set_bio(t->ssl_.get(), bio, bio);  // one BIO for both directions; SSL owns it
    SSL_set_app_data(t->ssl_.get(), t.get());
    DTLS_set_link_mtu(t->ssl_.get(), kMtu);
    if (client) {
        SSL_set_connect_state(t->ssl_.get());
    } else {
        SSL_set_accept_state(t->ssl_.get());
    }
    return t;
}

// Runs during the handshake. The SSL comes from the store's ex data and the transport from the
// SSL's app data. The result is recorded so that continueHandshake can tell an unchecked
// certificate (empty optional) from a rejected one (false).
int DtlsTransport::verifyPeer(X509_STORE_CTX* store, void*) {
    auto* ssl =
        static_cast<SSL*>(X509_STORE_CTX_get_ex_data(store, SSL_get_ex_data_X509_STORE_CTX_idx()));
    auto* self = ssl ? static_cast<DtlsTransport*>(SSL_get_app_data(ssl)) : nullptr;
    X509* cert = X509_STORE_CTX_get0_cert(store);
    if (!self || !cert) return 0;
    auto digest = certificateDigest(cert, self->expected_.algorithm);
    self->fingerprintMatched_ = !digest.empty() && digest == self->expected_.digest;
    if (!*self->fingerprintMatched_) {
        X509_STORE_CTX_set_error(store, X509_V_ERR_CERT_REJECTED);
        return 0;
    }
    return 1;
}

void DtlsTransport::start() {
    // Only a New transport starts; receive also moves it out of New on the first datagram.
    if (state_ != State::New) return;
    state_ = State::Handshaking;
    continueHandshake();
}

void DtlsTransport::receive(std::span<const std::uint8_t> datagram) {
    if (state_ == State::Failed || state_ == State::Closed) return;
    incoming_.emplace_back(datagram.begin(), datagram.end());
    if (state_ == State::New) state_ = State::Handshaking;  // a server's first hello
    if (state_ == State::Handshaking) {
        continueHandshake();
    } else {
        readRecords();
    }
}

void DtlsTransport::continueHandshake() {
    ERR_clear_error();
    // A handshake step can produce flights, and flush sends them before any outcome is handled,
    // including a failure's alert.
    int rc = SSL_do_handshake(ssl_.get());
    flush();
    if (rc == 1) {
        // A completed handshake is refused unless verifyPeer ran and matched; an unset optional
        // counts as unchecked.
        if (fingerprintMatched_ != true) {
            fail("the peer's certificate was not checked");
            return;
        }
        const SRTP_PROTECTION_PROFILE* profile = SSL_get_selected_srtp_profile(ssl_.get());
        if (!profile || profile->id != SRTP_AES128_CM_SHA1_80) {
            fail("the peer agreed on no SRTP profile");
            return;
        }
        // 60 bytes: two 16-byte keys followed by two 14-byte salts.
        std::uint8_t material[2 * (kKeyLen + kSaltLen)];
        static const char kLabel[] = "EXTRACTOR-dtls_srtp";
        if (SSL_export_keying_material(ssl_.get(), material, sizeof material, kLabel,
                                       sizeof kLabel - 1, nullptr, 0, 0) != 1) {
            fail("failed to export the SRTP keys: " + takeOpenSslErrors());
            return;
        }
        // client key, server key, client salt, server salt (RFC 5764 section 4.2)
        SrtpKeyMaterial clientKey{}, serverKey{};
        std::copy_n(material, kKeyLen, clientKey.begin());
        std::copy_n(material + kKeyLen, kKeyLen, serverKey.begin());
        std::copy_n(material + 2 * kKeyLen, kSaltLen, clientKey.begin() + kKeyLen);
        std::copy_n(material + 2 * kKeyLen + kSaltLen, kSaltLen, serverKey.begin() + kKeyLen);
        // A client puts the client key first and a server puts the server key first, so the first
        // member of SrtpKeys is always this side's own key.
        bool client = SSL_is_server(ssl_.get()) == 0;
        state_ = State::Connected;
        if (callbacks_.connected) {
            callbacks_.connected(client ? SrtpKeys{clientKey, serverKey}
                                        : SrtpKeys{serverKey, clientKey});
        }
        readRecords();
        return;
    }
    int err = SSL_get_error(ssl_.get(), rc);
    if (err == SSL_ERROR_WANT_READ || err == SSL_ERROR_WANT_WRITE) return;
    std::string detail = takeOpenSslErrors();
    // A rejected fingerprint gets its own message instead of OpenSSL's generic detail.
    if (fingerprintMatched_ == false) {
        fail("the peer's certificate does not match its fingerprint");
        return;
    }
    fail(detail.empty() ? "the DTLS handshake failed" : "the DTLS handshake failed: " + detail);
}

void DtlsTransport::readRecords() {
    // No application data travels here; reading processes alerts such as close_notify.
    std::uint8_t buf[2048];
    while (state_ == State::Connected && !incoming_.empty()) {
        ERR_clear_error();
        int n = SSL_read(ssl_.get(), buf, sizeof buf);
        if (n > 0) continue;
        int err = SSL_get_error(ssl_.get(), n);
        flush();
        // WANT_READ here means the datagram held no complete record to deliver, so the next queued
        // one is tried.
        if (err == SSL_ERROR_WANT_READ) continue;
        if (err == SSL_ERROR_ZERO_RETURN) {
            state_ = State::Closed;
            if (callbacks_.closedByPeer) callbacks_.closedByPeer();
            return;
        }
        fail("DTLS read failed: " + takeOpenSslErrors());
        return;
    }
}

// Gives a value only while handshaking: the time left on OpenSSL's retransmit timer in whole
// milliseconds; for example, 1 s and 500000 µs gives 1500 ms.
std::optional<std::chrono::milliseconds> DtlsTransport::timeout() {
    if (state_ != State::Handshaking) return std::nullopt;
    timeval tv{};
    if (DTLSv1_get_timeout(ssl_.get(), &tv) != 1) return std::nullopt;
    return std::chrono::milliseconds(tv.tv_sec * 1000 + tv.tv_usec / 1000);
}

void DtlsTransport::handleTimeout() {
    if (state_ != State::Handshaking) return;
    ERR_clear_error();
    // Resends the last flight if the timer has expired; a negative result ends the handshake as
    // failed.
    int rc = DTLSv1_handle_timeout(ssl_.get());
    flush();
    if (rc < 0) fail("the DTLS handshake timed out");
}

void DtlsTransport::close() {
    // Only a connected session sends close_notify; the state is Closed afterwards in every case,
    // so later datagrams are ignored.
    if (state_ == State::Connected) {
        ERR_clear_error();
        SSL_shutdown(ssl_.get());
        flush();
    }
    state_ = State::Closed;
}

void DtlsTransport::flush() {
    // The queue is moved out before sending, so a send callback that causes more output adds to a
    // fresh queue instead of the one being walked.
    auto datagrams = std::move(outgoing_);
    outgoing_.clear();
    for (const auto& d : datagrams) {
        if (callbacks_.send) callbacks_.send(d);
    }
}

void DtlsTransport::fail(const std::string& reason) {
    // Only the first failure is reported; clearing the error queue keeps its leftovers out of
    // later messages.
    if (state_ == State::Failed) return;
    state_ = State::Failed;
    ERR_clear_error();
    if (callbacks_.failed) callbacks_.failed(reason);
}

}  // namespace webrtc
