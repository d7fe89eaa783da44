/*
 * Wraps one libsrtp session. Create builds a policy with AES-CM-128 and an 80-bit HMAC-SHA1 tag
 * for both RTP and RTCP, matching any SSRC in the given direction. The four transforms share one
 * helper that grows the buffer for libsrtp's output and then resizes it to the length libsrtp
 * reports.
 */
#include "webrtc/srtp_session.h"

#include <mutex>
#include <string>

#include <srtp2/srtp.h>

namespace webrtc {

using trevanik::Error;
using trevanik::Status;

namespace {

// libsrtp is set up once per process and never torn down: sessions may outlive any one owner.
srtp_err_status_t initOnce() {
    // A function-local static is initialised once even under concurrent first calls, so srtp_init
    // runs once and its status is kept.
    static srtp_err_status_t status = srtp_init();
    return status;
}

srtp_t handle(void* p) {
    return static_cast<srtp_t>(p);
}

Status check(srtp_err_status_t status, const char* what) {
    if (status == srtp_err_status_ok) return {};
    return Error(std::string(what) + " failed (" + std::to_string(static_cast<int>(status)) + ")");
}

template <class F>
Status transform(std::vector<std::uint8_t>& packet, std::size_t room, F f, const char* what) {
    // len is read before the resize, so libsrtp sees the packet's own length and uses the added
    // room only for what it appends.
    int len = static_cast<int>(packet.size());
    packet.resize(packet.size() + room);
    srtp_err_status_t status = f(packet.data(), &len);
    // On failure the added room is removed again, leaving the packet at its starting size.
    packet.resize(status == srtp_err_status_ok ? static_cast<std::size_t>(len)
                                               : packet.size() - room);
    return check(status, what);
}

}  // namespace

Status SrtpSession::Initialize() {
    return check(initOnce(), "srtp_init");
}

trevanik::Result<std::unique_ptr<SrtpSession>> SrtpSession::Create(const SrtpKeyMaterial& key,
                                                                   Direction direction) {
    if (auto s = Initialize(); !s) return s.error();
    srtp_policy_t policy{};
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtp);
    srtp_crypto_policy_set_aes_cm_128_hmac_sha1_80(&policy.rtcp);
    policy.ssrc.type = direction == Direction::Outbound ? ssrc_any_outbound : ssrc_any_inbound;
    SrtpKeyMaterial copy = key;  // libsrtp takes a non-const pointer
    policy.key = copy.data();
    // The replay window covers 1024 packets for inbound checks. allow_repeat_tx 0 keeps libsrtp
    // from protecting the same sequence number twice.
    policy.window_size = 1024;
    policy.allow_repeat_tx = 0;
    srtp_t session = nullptr;
    if (auto s = check(srtp_create(&session, &policy), "srtp_create"); !s) return s.error();
    return std::unique_ptr<SrtpSession>(new SrtpSession(session));
}

SrtpSession::~SrtpSession() {
    srtp_dealloc(handle(session_));
}

Status SrtpSession::protectRtp(std::vector<std::uint8_t>& packet) {
    return transform(
        packet, SRTP_MAX_TRAILER_LEN,
        [this](std::uint8_t* p, int* len) { return srtp_protect(handle(session_), p, len); },
        "srtp_protect");
}

Status SrtpSession::protectRtcp(std::vector<std::uint8_t>& packet) {
    // RTCP gets four more bytes for the SRTCP index that protection appends.
    return transform(
        packet, SRTP_MAX_TRAILER_LEN + 4,
        [this](std::uint8_t* p, int* len) { return srtp_protect_rtcp(handle(session_), p, len); },
        "srtp_protect_rtcp");
}

Status SrtpSession::unprotectRtp(std::vector<std::uint8_t>& packet) {
    // No room is added, since unprotecting only shortens the packet.
    return transform(
        packet, 0,
        [this](std::uint8_t* p, int* len) { return srtp_unprotect(handle(session_), p, len); },
        "srtp_unprotect");
}

Status SrtpSession::unprotectRtcp(std::vector<std::uint8_t>& packet) {
    return transform(
        packet, 0,
        [this](std::uint8_t* p, int* len) { return srtp_unprotect_rtcp(handle(session_), p, len); },
        "srtp_unprotect_rtcp");
}

}  // namespace webrtc
