// SRTP and SRTCP (RFC 3711) for one direction of a peer connection, keyed by the DTLS handshake.
// Not thread-safe: the owner serialises calls.
#pragma once

#include <cstdint>
#include <memory>
#include <vector>

#include "base/result.h"
#include "webrtc/srtp_keys.h"

namespace webrtc {

class SrtpSession {
  public:
    enum class Direction { Outbound, Inbound };
    // Sets libsrtp up for the process, once; later calls return the first call's outcome. Its
    // crypto library loads and tests itself here, which may take long on a busy machine: done
    // where the stack is made, never on the loop that carries every connection's traffic.
    static trevanik::Status Initialize();
    static trevanik::Result<std::unique_ptr<SrtpSession>> Create(const SrtpKeyMaterial& key,
                                                                 Direction direction);
    ~SrtpSession();
    SrtpSession(const SrtpSession&) = delete;
    SrtpSession& operator=(const SrtpSession&) = delete;

    // Each works in place: protecting appends the authentication tag (and SRTCP index),
    // unprotecting checks and removes them.
    trevanik::Status protectRtp(std::vector<std::uint8_t>& packet);
    trevanik::Status protectRtcp(std::vector<std::uint8_t>& packet);
    trevanik::Status unprotectRtp(std::vector<std::uint8_t>& packet);
    trevanik::Status unprotectRtcp(std::vector<std::uint8_t>& packet);

  private:
    explicit SrtpSession(void* session) : session_(session) {}
    void* session_;  // srtp_t
};

}  // namespace webrtc
