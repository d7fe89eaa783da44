/*
 * Builds the Identify and Request texts the client sends and decodes what the server sends.
 * parseMessage checks the envelope and hands on its "d" object, which parseEvent or parseResponse
 * then split into typed fields. Missing required fields fail the parse, while optional ones fall
 * back to defaults: intent 0, empty strings or an empty object.
 */
#include "backend/obsclient/internal/obsws/protocol.h"

namespace trevanik::obsclient::obsws {

using nlohmann::json;

// Not the one reader of outside text (base/json_decode.h): OBS is a peer this program chose and
// authenticates with, and its messages are parsed whole by the library into its own trees.
Result<Message> parseMessage(std::string_view text) {
    // With exceptions off, text that is not JSON yields a discarded value instead of throwing, and
    // the next line turns that into an error.
    json parsed = json::parse(text, nullptr, /*allow_exceptions=*/false);
    if (parsed.is_discarded()) return Error("message is not valid JSON");
    if (!parsed.is_object()) return Error("message is not a JSON object");
    auto op = parsed.find("op");
    if (op == parsed.end() || !op->is_number_integer()) {
        return Error("message has no integer op code");
    }
    auto d = parsed.find("d");
    if (d == parsed.end() || !d->is_object()) return Error("message has no data object");
    // The "d" object is moved out of the parsed tree, which is not used after this.
    return Message{op->get<int>(), std::move(*d)};
}

std::string identifyMessage(const std::optional<std::string>& authentication,
                            int eventSubscriptions) {
    json d = {{"rpcVersion", kRpcVersion}, {"eventSubscriptions", eventSubscriptions}};
    if (authentication) d["authentication"] = *authentication;
    return json{{"op", static_cast<int>(OpCode::Identify)}, {"d", std::move(d)}}.dump();
}

std::string requestMessage(std::string_view requestType, std::string_view requestId,
                           const json& requestData) {
    json d = {{"requestType", requestType}, {"requestId", requestId}};
    if (!requestData.is_null()) d["requestData"] = requestData;
    // Replacing invalid UTF-8 keeps a bad name from a file from aborting the encoder.
    return json{{"op", static_cast<int>(OpCode::Request)}, {"d", std::move(d)}}.dump(
        -1, ' ', false, json::error_handler_t::replace);
}

namespace {

// A missing key and a non-string value both give an empty string, so callers cannot tell either
// apart from a real empty value.
std::string stringField(const json& object, const char* key) {
    auto it = object.find(key);
    return it != object.end() && it->is_string() ? it->get<std::string>() : std::string();
}

}  // namespace

Result<Event> parseEvent(const json& d) {
    auto type = d.find("eventType");
    if (type == d.end() || !type->is_string()) return Error("event has no eventType");
    Event ev;
    ev.type = type->get<std::string>();
    auto intent = d.find("eventIntent");
    // A missing or non-integer intent keeps the default of 0.
    if (intent != d.end() && intent->is_number_integer()) ev.intent = intent->get<int>();
    auto data = d.find("eventData");
    // eventData is copied whatever its JSON type; when it is absent, data stays null.
    if (data != d.end()) ev.data = *data;
    return ev;
}

Result<Response> parseResponse(const json& d) {
    Response r;
    // requestType is optional here; a missing one leaves an empty string rather than failing.
    r.requestType = stringField(d, "requestType");
    auto id = d.find("requestId");
    if (id == d.end() || !id->is_string()) return Error("response has no requestId");
    r.requestId = id->get<std::string>();
    auto status = d.find("requestStatus");
    if (status == d.end() || !status->is_object()) return Error("response has no requestStatus");
    auto result = status->find("result");
    if (result == status->end() || !result->is_boolean()) {
        return Error("response status has no result");
    }
    r.success = result->get<bool>();
    auto code = status->find("code");
    // A missing or non-integer code leaves 0.
    if (code != status->end() && code->is_number_integer()) r.code = code->get<int>();
    r.comment = stringField(*status, "comment");
    auto data = d.find("responseData");
    // A responseData that is present but not an object is replaced by an empty object too, so
    // callers can always look keys up in data.
    r.data = data != d.end() && data->is_object() ? *data : json::object();
    return r;
}

}  // namespace trevanik::obsclient::obsws
