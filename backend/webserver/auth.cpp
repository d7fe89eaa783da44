/*
 * Parses Basic authentication headers with a strict Base64 decoder and checks the user and
 * password in them against expected values with CRYPTO_memcmp. How long the check takes does not
 * depend on where the bytes differ. requireBasicAuth wraps a route handler: it calls the next
 * handler when the credentials match or when either expected value is empty, and otherwise answers
 * 401 with a WWW-Authenticate challenge.
 */
#include "backend/webserver/auth.h"

#include <strings.h>

#include <openssl/crypto.h>

namespace trevanik::webserver {

namespace {

// Gives 0 to 63 for the standard alphabet and -1 for anything else, including '=' and the URL-safe
// '-' and '_'.
int base64Value(char c) {
    if (c >= 'A' && c <= 'Z') return c - 'A';
    if (c >= 'a' && c <= 'z') return c - 'a' + 26;
    if (c >= '0' && c <= '9') return c - '0' + 52;
    if (c == '+') return 62;
    if (c == '/') return 63;
    return -1;
}

// Standard alphabet with padding, strict: any stray character or bad padding fails.
std::optional<std::string> decodeBase64(std::string_view in) {
    // Only whole groups of four characters pass, so unpadded input such as "YQ" fails, while empty
    // input yields an empty string.
    if (in.size() % 4 != 0) return std::nullopt;
    std::string out;
    out.reserve(in.size() / 4 * 3);
    for (std::size_t i = 0; i < in.size(); i += 4) {
        const bool last = i + 4 == in.size();
        int v[4];
        int pad = 0;
        for (int k = 0; k < 4; ++k) {
            char c = in[i + k];
            // '=' counts as padding only in the third or fourth slot of the last group. Anywhere
            // else it reaches base64Value and fails.
            if (c == '=' && last && k >= 2) {
                v[k] = 0;
                ++pad;
                continue;
            }
            if (pad > 0) return std::nullopt;  // data after padding
            v[k] = base64Value(c);
            if (v[k] < 0) return std::nullopt;
        }
        // "YWI=" gives 24, 22, 8 and one pad, so n is 0x616200. Pad 1 keeps the first two bytes
        // and drops the zero.
        const unsigned n = (v[0] << 18) | (v[1] << 12) | (v[2] << 6) | v[3];
        out += static_cast<char>((n >> 16) & 0xff);
        if (pad < 2) out += static_cast<char>((n >> 8) & 0xff);
        if (pad < 1) out += static_cast<char>(n & 0xff);
    }
    return out;
}

}  // namespace

std::optional<std::pair<std::string, std::string>> parseBasicAuth(std::string_view header) {
    constexpr std::string_view prefix = "Basic ";
    if (header.size() < prefix.size() ||
        ::strncasecmp(header.data(), prefix.data(), prefix.size()) != 0) {
        return std::nullopt;
    }
    auto decoded = decodeBase64(header.substr(prefix.size()));
    if (!decoded) return std::nullopt;
    // Splits at the first colon, so the password may contain colons but the user cannot. Either
    // side may be empty.
    auto colon = decoded->find(':');
    if (colon == std::string::npos) return std::nullopt;
    return std::make_pair(decoded->substr(0, colon), decoded->substr(colon + 1));
}

bool constantTimeEqual(std::string_view a, std::string_view b) {
    if (a.size() != b.size()) return false;
    // Only the early length check can show in timing, not where the content differs.
    return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

bool basicCredentialsMatch(std::string_view header, std::string_view user,
                           std::string_view password) {
    auto given = parseBasicAuth(header);
    if (!given) return false;
    // Both comparisons always run, so timing tells nothing about which field was wrong.
    const bool userOK = constantTimeEqual(given->first, user);
    const bool passwordOK = constantTimeEqual(given->second, password);
    return userOK && passwordOK;
}

Handler requireBasicAuth(std::string user, std::string password, Handler next) {
    return [user = std::move(user), password = std::move(password), next = std::move(next)](
               const Request& req, Responder responder) {
        // With an empty user or password the Authorization header is not read at all.
        if (user.empty() || password.empty() ||
            basicCredentialsMatch(req.header("Authorization"), user, password)) {
            next(req, std::move(responder));
            return;
        }
        Response r = textResponse(401, "401 Unauthorized");
        r.set("WWW-Authenticate", "Basic realm=\"Restricted Area\"");
        responder.send(std::move(r));
    };
}

}  // namespace trevanik::webserver
