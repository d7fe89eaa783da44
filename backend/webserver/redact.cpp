#include "backend/webserver/redact.h"

#include <algorithm>
#include <cctype>

namespace trevanik::webserver {

namespace {

constexpr std::string_view kRedacted = "REDACTED";

std::string lowerCase(std::string_view s) {
    std::string out(s);
    std::transform(out.begin(), out.end(), out.begin(),
                   [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
    return out;
}

// Replaces the query and the fragment of what follows the authority.
std::string redactTail(std::string_view rest) {
    std::string out;
    // The first '?' or '#' ends the kept part, and a '?' counts only before any '#': "/a?x#y"
    // gives "/a?REDACTED#REDACTED", while "/a#y?z" gives "/a#REDACTED".
    auto cut = rest.find_first_of("?#");
    out += rest.substr(0, cut);
    if (cut == std::string_view::npos) return out;
    auto hash = rest.find('#');
    if (cut != hash) {
        out += '?';
        out += kRedacted;
    }
    if (hash != std::string_view::npos) {
        out += '#';
        out += kRedacted;
    }
    return out;
}

}  // namespace

std::string redactAddress(std::string_view address) {
    auto schemeEnd = address.find("://");
    // Without a scheme the whole input is treated as a path, so only its query and fragment are
    // replaced.
    if (schemeEnd == std::string_view::npos) return redactTail(address);
    const std::string scheme = lowerCase(address.substr(0, schemeEnd));
    std::string_view rest = address.substr(schemeEnd + 3);
    auto authorityEnd = rest.find_first_of("/?#");
    std::string_view authority = rest.substr(0, authorityEnd);
    std::string_view tail =
        authorityEnd == std::string_view::npos ? std::string_view() : rest.substr(authorityEnd);

    std::string out(address.substr(0, schemeEnd + 3));
    // The last '@' ends the user information, so a password that holds '@' is hidden whole:
    // "u:p@x@host" keeps only "@host".
    auto at = authority.rfind('@');
    if (at != std::string_view::npos) {
        out += kRedacted;
        out += authority.substr(at);
    } else {
        out += authority;
    }
    std::string path = redactTail(tail);
    if (scheme == "rtmp" || scheme == "rtmps") {
        // "/app/streamkey": the last segment is the publishing secret.
        std::string_view pathPart = std::string_view(path).substr(0, path.find_first_of("?#"));
        auto slash = pathPart.rfind('/');
        // slash > 0 leaves a single segment such as "/key" alone, and the size test skips a
        // trailing slash; "/live/key?REDACTED" becomes "/live/REDACTED?REDACTED".
        if (slash != std::string_view::npos && slash > 0 && slash + 1 < pathPart.size()) {
            path =
                path.substr(0, slash + 1) + std::string(kRedacted) + path.substr(pathPart.size());
        }
    }
    return out + path;
}

std::string redactText(std::string_view text) {
    auto isSchemeChar = [](char c) {
        return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
    };
    auto endsAddress = [](char c) {
        return std::isspace(static_cast<unsigned char>(c)) || c == '"' || c == '\'' || c == '<' ||
               c == '>' || c == '`';
    };
    std::string out;
    std::size_t done = 0;  // text before this is in out
    std::size_t pos = 0;
    for (std::size_t sep; (sep = text.find("://", pos)) != std::string_view::npos;) {
        pos = sep + 3;
        std::size_t start = sep;
        while (start > done && isSchemeChar(text[start - 1])) --start;
        while (start < sep && !std::isalpha(static_cast<unsigned char>(text[start]))) ++start;
        if (start == sep) continue;
        std::size_t end = pos;
        while (end < text.size() && !endsAddress(text[end])) ++end;
        out += text.substr(done, start - done);
        out += redactAddress(text.substr(start, end - start));
        done = pos = end;
    }
    out += text.substr(done);
    return out;
}

std::string redactTarget(std::string_view target) {
    return redactTail(target);
}

}  // namespace trevanik::webserver
