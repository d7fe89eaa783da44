// The DTLS identity of this run: a self-signed ECDSA P-256 certificate and its SHA-256
// fingerprint, which every answer announces.
#pragma once

#include <memory>
#include <vector>

#include "base/result.h"
#include "webrtc/sdp.h"
#include "webrtc/ssl_holders.h"

namespace webrtc {

class Certificate {
  public:
    static trevanik::Result<std::shared_ptr<const Certificate>> Generate();

    X509* x509() const { return cert_.get(); }
    EVP_PKEY* key() const { return key_.get(); }
    const sdp::Fingerprint& fingerprint() const { return fingerprint_; }

  private:
    Certificate() = default;
    EvpPkeyPtr key_;
    X509Ptr cert_;
    sdp::Fingerprint fingerprint_;
};

// The digest of a certificate with the algorithm the fingerprint names ("sha-256" and the like);
// empty when the algorithm is unknown.
std::vector<std::uint8_t> certificateDigest(X509* cert, const std::string& algorithm);

}  // namespace webrtc
