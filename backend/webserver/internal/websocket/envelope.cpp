/*
 * Reads and writes the hub's JSON envelope: decodeEnvelope walks the top-level members once,
 * keeping the last action and payload, and the encoders build server text as envelopeHead, a
 * payload compacted by compactJson, then kEnvelopeEnd, so a shared pre-encoded payload can be
 * placed between the two.
 */
#include "backend/webserver/internal/websocket/envelope.h"

#include <strings.h>

#include <nlohmann/json.hpp>

#include "base/go_json.h"
#include "base/json_decode.h"

namespace trevanik::webserver::websocket {

namespace {

bool isSpace(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}

bool keyIs(std::string_view key, std::string_view want) {
    // Equal length first, then an ASCII case-insensitive compare, so "Action" and "ACTION" both
    // match.
    return key.size() == want.size() && ::strncasecmp(key.data(), want.data(), want.size()) == 0;
}

}  // namespace

Result<Message> decodeEnvelope(std::string_view text) {
    // The payload is handed on as it stands; every other member is held to the nesting bound.
    auto members =
        readJsonMembers(text, [](std::string_view key) { return keyIs(key, "payload"); });
    if (!members.ok()) return members.error();
    Message msg;
    for (const JsonMember& m : *members) {
        if (keyIs(m.key, "action")) {
            // The member's text is sound JSON already: only a string is decoded, so that an
            // action of any other kind costs no tree.
            if (m.text == "null") continue;
            if (!m.text.starts_with('"')) return Error("message action is not a text");
            Result<OrderedJson> action = decodeJson(m.text);
            if (!action.ok()) return action.error();
            msg.Action = action->get<std::string>();
        } else if (keyIs(m.key, "payload")) {
            // A later payload member replaces an earlier one.
            msg.Payload = std::string(m.text);
        }
    }
    return msg;
}

Result<std::string> compactJson(std::string_view raw) {
    if (raw.empty()) return std::string("null");
    // The text is known to be valid before the scan, so every string closes and a backslash is
    // always followed by the character it escapes, which keeps raw[++i] in range.
    if (!nlohmann::json::accept(raw)) return Error("invalid JSON payload");
    std::string out;
    out.reserve(raw.size());
    bool inString = false;
    for (std::size_t i = 0; i < raw.size(); ++i) {
        const char c = raw[i];
        if (!inString) {
            // Outside strings, JSON whitespace is only these four characters, and all are dropped.
            if (isSpace(c)) continue;
            if (c == '"') inString = true;
            out += c;
            continue;
        }
        // An escape is copied as a pair, so an escaped quote never ends the string.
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
