// Two ends of a DTLS-SRTP association, wired to each other in memory.
#include <deque>
#include <optional>
#include <vector>

#include <gtest/gtest.h>

#include "sorvane/pkg/rtp/rtp.h"
#include "webrtc/certificate.h"
#include "webrtc/dtls_transport.h"
#include "webrtc/rtp.h"
#include "webrtc/srtp_session.h"

namespace webrtc {
namespace {

using Bytes = std::vector<std::uint8_t>;

// The callbacks fill outbox, keys and failure. run() delivers this outbox to the other End.
struct End {
    std::unique_ptr<DtlsTransport> dtls;
    std::deque<Bytes> outbox;
    std::optional<SrtpKeys> keys;
    std::string failure;
};

// Each call makes a new certificate, so each context has its own fingerprint. Failures are
// reported with EXPECT.
std::shared_ptr<const DtlsContext> context() {
    auto cert = Certificate::Generate();
    EXPECT_TRUE(cert.ok());
    auto ctx = DtlsContext::Create(cert.value());
    EXPECT_TRUE(ctx.ok());
    return ctx.value();
}

// The callbacks capture end by reference, so end must outlive its transport. The End locals in
// each test do.
void make(End& end, std::shared_ptr<const DtlsContext> ctx, bool client,
          const sdp::Fingerprint& peer) {
    DtlsTransport::Callbacks cb;
    // Sending only queues the datagram. Nothing reaches the other side until run() carries it.
    cb.send = [&end](std::span<const std::uint8_t> d) {
        end.outbox.emplace_back(d.begin(), d.end());
    };
    cb.connected = [&end](const SrtpKeys& k) { end.keys = k; };
    cb.failed = [&end](const std::string& reason) { end.failure = reason; };
    end.dtls = DtlsTransport::Create(std::move(ctx), client, peer, cb).value();
}

// Carries datagrams both ways until neither side has anything more to say.
void run(End& a, End& b) {
    // Each round drains a into b, then b into a. The 50-round cap ends a handshake that never goes
    // quiet.
    for (int round = 0; round < 50 && (!a.outbox.empty() || !b.outbox.empty()); ++round) {
        while (!a.outbox.empty()) {
            b.dtls->receive(a.outbox.front());
            a.outbox.pop_front();
        }
        while (!b.outbox.empty()) {
            a.dtls->receive(b.outbox.front());
            b.outbox.pop_front();
        }
    }
}

TEST(DtlsSrtpTest, HandshakeKeysBothDirections) {
    auto clientCtx = context();
    auto serverCtx = context();
    End client, server;
    make(client, clientCtx, true, serverCtx->fingerprint());
    make(server, serverCtx, false, clientCtx->fingerprint());
    // Only the client starts. The server answers its first flight inside run.
    client.dtls->start();
    run(client, server);
    ASSERT_TRUE(client.keys) << client.failure;
    ASSERT_TRUE(server.keys) << server.failure;
    // The keys mirror each other: the client's local keys are the server's remote ones, and the
    // two directions use different keys.
    EXPECT_EQ(client.keys->local, server.keys->remote);
    EXPECT_EQ(client.keys->remote, server.keys->local);
    EXPECT_NE(client.keys->local, client.keys->remote);

    // What one end protects the other reads back; a changed byte fails authentication.
    auto out = SrtpSession::Create(client.keys->local, SrtpSession::Direction::Outbound).value();
    auto in = SrtpSession::Create(server.keys->remote, SrtpSession::Direction::Inbound).value();
    sorvane::rtp::Packet rtpPacket;
    rtpPacket.header.PayloadType = 96;
    rtpPacket.header.SSRC = 5;
    rtpPacket.Payload.assign(100, 0x42);
    // This is an RTP packet with SSRC 5, payload type 96, and 100 payload bytes of 0x42, kept
    // unchanged for comparison.
    Bytes packet = rtpPacket.Marshal();
    Bytes sent = packet;
    ASSERT_TRUE(out->protectRtp(sent).ok());
    // Protection works in place and adds bytes, such as the authentication tag, so the packet
    // grows.
    EXPECT_GT(sent.size(), packet.size());
    Bytes received = sent;
    ASSERT_TRUE(in->unprotectRtp(received).ok());
    EXPECT_EQ(received, packet);

    Bytes report = rtp::rtcp::senderReport({5, 1, 2, 3, 4});
    Bytes protectedReport = report;
    ASSERT_TRUE(out->protectRtcp(protectedReport).ok());
    Bytes tampered = protectedReport;
    // Flipping one bit of byte 10 must fail authentication. The genuine copy must still unprotect
    // afterwards, back to the original report.
    tampered[10] ^= 1;
    EXPECT_FALSE(in->unprotectRtcp(tampered).ok());
    ASSERT_TRUE(in->unprotectRtcp(protectedReport).ok());
    EXPECT_EQ(protectedReport, report);
}

TEST(DtlsSrtpTest, CertificateNotMatchingTheFingerprintIsRefused) {
    // Each side in turn expects someone else's certificate: that side refuses, and neither side
    // ends up with keys.
    for (bool clientChecksWrong : {true, false}) {
        auto clientCtx = context();
        auto serverCtx = context();
        auto stranger = context();
        End client, server;
        make(client, clientCtx, true,
             clientChecksWrong ? stranger->fingerprint() : serverCtx->fingerprint());
        make(server, serverCtx, false,
             clientChecksWrong ? clientCtx->fingerprint() : stranger->fingerprint());
        client.dtls->start();
        run(client, server);
        // checker is the side that was given the stranger's fingerprint, and it alone names the
        // mismatch.
        End& checker = clientChecksWrong ? client : server;
        EXPECT_EQ(checker.failure, "the peer's certificate does not match its fingerprint")
            << clientChecksWrong;
        EXPECT_FALSE(checker.keys);
        // The other side also ends without keys, because the handshake stops at the refusal.
        EXPECT_FALSE(clientChecksWrong ? server.keys : client.keys) << clientChecksWrong;
    }
}

}  // namespace
}  // namespace webrtc
