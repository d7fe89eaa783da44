/*
 * Drains the calling thread's OpenSSL error queue into one string, joining the messages with "; ".
 */
#include "webrtc/ssl_holders.h"

#include <openssl/err.h>

namespace webrtc {

std::string takeOpenSslErrors() {
    std::string out;
    while (unsigned long e = ERR_get_error()) {
        char buf[256];
        ERR_error_string_n(e, buf, sizeof buf);
        if (!out.empty()) out += "; ";
        out += buf;
    }
    return out;
}

}  // namespace webrtc
