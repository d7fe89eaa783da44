#include "backend/webserver/internal/websocket/envelope.h"

#include <strings.h>

#include <nlohmann/json.hpp>

#include "base/go_json.h"
#include "base/json_depth.h"

namespace trevanik::webserver::websocket {

namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

std::size_t skipSpace(std::string_view s, std::size_t i) {
    while (i < s.size() && isSpace(s[i])) ++i;
    return i;
}

// i is at an opening quote; returns the index after the closing one.
std::size_t skipString(std::string_view s, std::size_t i) {
    for (++i; i < s.size(); ++i) {
        if (s[i] == '\\') {
            ++i;
        } else if (s[i] == '"') {
            return i + 1;
        }
    }
    return s.size();
}

// The text has already been validated, so only nesting and strings need care.
std::size_t skipValue(std::string_view s, std::size_t i) {
    if (s[i] == '"') return skipString(s, i);
    if (s[i] == '{' || s[i] == '[') {
        int depth = 0;
        while (i < s.size()) {
            char c = s[i];
            if (c == '"') {
                i = skipString(s, i);
                continue;
            }
            if (c == '{' || c == '[') ++depth;
            if (c == '}' || c == ']') {
                if (--depth == 0) return i + 1;
            }
            ++i;
        }
        return i;
    }
    while (i < s.size() && s[i] != ',' && s[i] != '}' && s[i] != ']' && !isSpace(s[i])) ++i;
    return i;
}

bool keyIs(std::string_view key, std::string_view want) {
    return key.size() == want.size() && ::strncasecmp(key.data(), want.data(), want.size()) == 0;
}

}  // namespace

const Error& errEnvelopeTooDeep() {
    static const Error error = Error::sentinel("message nested too deeply");
    return error;
}

Result<Message> decodeEnvelope(std::string_view text) {
    if (!nlohmann::json::accept(text)) return Error("invalid JSON in message");
    std::size_t i = skipSpace(text, 0);
    Message msg;
    if (text[i] == 'n') return msg;
    if (text[i] != '{') return Error("message is not a JSON object");
    i = skipSpace(text, i + 1);
    while (i < text.size() && text[i] != '}') {
        std::size_t keyEnd = skipString(text, i);
        const auto key = nlohmann::json::parse(text.substr(i, keyEnd - i)).get<std::string>();
        i = skipSpace(text, skipSpace(text, keyEnd) + 1);  // past the colon
        std::size_t valueEnd = skipValue(text, i);
        std::string_view value = text.substr(i, valueEnd - i);
        if (keyIs(key, "action")) {
            if (value.front() == '"') {
                msg.Action = nlohmann::json::parse(value).get<std::string>();
            } else if (value != "null") {
                return Error("message action is not a text");
            }
        } else if (keyIs(key, "payload")) {
            // Its depth is checked by whoever decodes it.
            msg.Payload = std::string(value);
        } else if (!checkJsonDepth(value)) {
            return errEnvelopeTooDeep();
        }
        i = skipSpace(text, valueEnd);
        if (i < text.size() && text[i] == ',') i = skipSpace(text, i + 1);
    }
    return msg;
}

Result<std::string> compactJson(std::string_view raw) {
    if (raw.empty()) return std::string("null");
    if (!nlohmann::json::accept(raw)) return Error("invalid JSON payload");
    std::string out;
    out.reserve(raw.size());
    bool inString = false;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (!inString) {
            if (isSpace(c)) continue;
            if (c == '"') inString = true;
            out += c;
            continue;
        }
        if (c == '\\') {
            out += c;
            out += raw[++i];
        } else if (c == '"') {
            inString = false;
            out += c;
        } else if (c == '<') {
            out += "\\u003c";
        } else if (c == '>') {
            out += "\\u003e";
        } else if (c == '&') {
            out += "\\u0026";
        } else if (c == '\xe2' && i + 2 < raw.size() && raw[i + 1] == '\x80' &&
                   (raw[i + 2] == '\xa8' || raw[i + 2] == '\xa9')) {
            out += raw[i + 2] == '\xa8' ? "\\u2028" : "\\u2029";
            i += 2;
        } else {
            out += c;
        }
    }
    return out;
}

Result<std::string> encodeEnvelope(std::string_view action, std::string_view rawPayload) {
    auto payload = compactJson(rawPayload);
    if (!payload.ok()) return payload.error();
    return envelopeHead(action) + payload.value() + std::string(kEnvelopeEnd);
}

std::string envelopeHead(std::string_view action) {
    return "{\"action\":" + jsonQuote(action) + ",\"payload\":";
}

}  // namespace trevanik::webserver::websocket
