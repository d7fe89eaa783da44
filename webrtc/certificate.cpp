/*
 * Makes the run's DTLS identity with OpenSSL and computes certificate digests by fingerprint
 * algorithm name. Generate creates a P-256 key, builds a self-signed certificate around it and
 * records its SHA-256 digest as the fingerprint. certificateDigest computes that same digest for
 * any certificate, given the name of a hash.
 */
#include "webrtc/certificate.h"

#include <openssl/rand.h>

namespace webrtc {

using trevanik::Error;

namespace {

// These are lowercase SDP hash names; any other spelling, including upper case, gives null and so
// an empty digest.
const EVP_MD* digestByName(const std::string& algorithm) {
    if (algorithm == "sha-1") return EVP_sha1();
    if (algorithm == "sha-224") return EVP_sha224();
    if (algorithm == "sha-256") return EVP_sha256();
    if (algorithm == "sha-384") return EVP_sha384();
    if (algorithm == "sha-512") return EVP_sha512();
    return nullptr;
}

// Appends whatever takeOpenSslErrors reports, or leaves the message bare when that text is empty.
Error sslError(const std::string& what) {
    std::string detail = takeOpenSslErrors();
    return Error(detail.empty() ? what : what + ": " + detail);
}

}  // namespace

std::vector<std::uint8_t> certificateDigest(X509* cert, const std::string& algorithm) {
    const EVP_MD* md = digestByName(algorithm);
    if (!md) return {};
    unsigned char buf[EVP_MAX_MD_SIZE];
    unsigned int len = 0;
    if (X509_digest(cert, md, buf, &len) != 1) return {};
    return {buf, buf + len};
}

trevanik::Result<std::shared_ptr<const Certificate>> Certificate::Generate() {
    std::shared_ptr<Certificate> c(new Certificate());
    c->key_.reset(EVP_EC_gen("P-256"));
    if (!c->key_) return sslError("failed to generate the DTLS key");
    c->cert_.reset(X509_new());
    X509* x = c->cert_.get();
    if (!x) return sslError("failed to make the DTLS certificate");
    unsigned char serial[8];
    if (RAND_bytes(serial, sizeof serial) != 1) return sslError("failed to make a serial number");
    // Clearing the top bit keeps the 64-bit serial positive when it is read as a signed ASN.1
    // integer.
    serial[0] &= 0x7f;
    BIGNUM* bn = BN_bin2bn(serial, sizeof serial, nullptr);
    bool ok = bn && BN_to_ASN1_INTEGER(bn, X509_get_serialNumber(x)) != nullptr;
    BN_free(bn);
    // Version value 2 means X.509 v3. The certificate is valid from one day back to 30 days ahead,
    // and the subject name doubles as the issuer, which makes it self-signed. The first step that
    // fails skips all the steps after it.
    X509_NAME* name = X509_get_subject_name(x);
    // Browsers ignore the name and the dates; the fingerprint in the SDP is what they check.
    ok = ok && X509_set_version(x, 2) == 1 &&
         X509_gmtime_adj(X509_getm_notBefore(x), -24 * 3600) != nullptr &&
         X509_gmtime_adj(X509_getm_notAfter(x), 30L * 24 * 3600) != nullptr &&
         X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                                    reinterpret_cast<const unsigned char*>("trevanik"), -1, -1,
                                    0) == 1 &&
         X509_set_issuer_name(x, name) == 1 && X509_set_pubkey(x, c->key_.get()) == 1 &&
         X509_sign(x, c->key_.get(), EVP_sha256()) > 0;
    if (!ok) return sslError("failed to make the DTLS certificate");
    c->fingerprint_ = {"sha-256", certificateDigest(x, "sha-256")};
    return std::shared_ptr<const Certificate>(std::move(c));
}

}  // namespace webrtc
