/*
 * Builds the obs-websocket authentication string with OpenSSL's one-shot SHA256 and
 * EVP_EncodeBlock. Password plus salt is hashed and base64-encoded, then that text plus the
 * challenge is hashed and encoded again.
 */
#include "backend/obsclient/internal/obsws/auth.h"

#include <openssl/evp.h>
#include <openssl/sha.h>

#include <array>

namespace trevanik::obsclient::obsws {
namespace {

std::string base64Sha256(std::string_view text) {
    std::array<unsigned char, SHA256_DIGEST_LENGTH> digest{};
    SHA256(reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest.data());
    // 32 bytes encode to 44 characters plus the terminating zero EVP_EncodeBlock writes.
    std::array<unsigned char, 4 * ((SHA256_DIGEST_LENGTH + 2) / 3) + 1> encoded{};
    const int n = EVP_EncodeBlock(encoded.data(), digest.data(), static_cast<int>(digest.size()));
    // EVP_EncodeBlock returns the encoded length without the terminating zero, so the string holds
    // only the 44 characters.
    return std::string(reinterpret_cast<const char*>(encoded.data()), static_cast<std::size_t>(n));
}

}  // namespace

std::string authenticationString(std::string_view password, std::string_view salt,
                                 std::string_view challenge) {
    std::string secret = base64Sha256(std::string(password) + std::string(salt));
    return base64Sha256(secret + std::string(challenge));
}

}  // namespace trevanik::obsclient::obsws
