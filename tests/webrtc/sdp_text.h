// Small edits of description text for tests that need an offer with something missing.
#pragma once

#include <string>

namespace webrtc::testing {

// The text without the lines that begin with prefix (lines end with CRLF).
inline std::string withoutLines(const std::string& text, const std::string& prefix) {
    std::string out;
    std::size_t at = 0;
    while (at < text.size()) {
        auto end = text.find("\r\n", at);
        if (end == std::string::npos) end = text.size();
        std::string line = text.substr(at, end - at);
        if (line.rfind(prefix, 0) != 0) out += line + "\r\n";
        at = end + 2;
    }
    return out;
}

}  // namespace webrtc::testing
