// The one message form in both directions: {"action": text, "payload": any JSON value}.
#pragma once

#include <string>
#include <string_view>

#include "base/result.h"

namespace trevanik::webserver::websocket {

struct Message {
    std::string Action;
    std::string Payload;  // the raw JSON text as received; empty when absent
};

// Decodes a browser message in one pass (readJsonMembers): a JSON object whose "action" and
// "payload" keys are matched without regard to case (the last one wins, a null action changes
// nothing; others are ignored), or the JSON value null. Anything else, an "action" that is neither
// text nor null, or another member nested deeper than kMaxJsonDepth (is(errJsonTooDeep())) is an
// error. The payload is handed on as text, held to JSON's grammar alone, to be decoded and judged
// (its depth, its numbers) by whoever takes it.
Result<Message> decodeEnvelope(std::string_view text);

// Raw JSON in compact form with "<", ">", "&", U+2028 and U+2029 escaped inside texts; an error
// when it is not one JSON value. Empty input gives "null".
Result<std::string> compactJson(std::string_view raw);

// The complete text of one server message; the payload is raw JSON (empty gives null).
Result<std::string> encodeEnvelope(std::string_view action, std::string_view rawPayload);

// A server message is envelopeHead(action), the compact payload, then kEnvelopeEnd.
std::string envelopeHead(std::string_view action);
inline constexpr std::string_view kEnvelopeEnd = "}";

}  // namespace trevanik::webserver::websocket
