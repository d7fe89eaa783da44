// JSON text in the exact forms browsers and stored files expect: shortest float64 numbers,
// HTML-safe escapes, and either compact or two-space indented layout. The writers recurse once per
// level: values from outside reach them only through decodeJson, which holds them to kMaxJsonDepth.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace trevanik {

using OrderedJson = nlohmann::ordered_json;

enum class JsonLayout { Compact, Indented };

// How many levels the indented form lays out one member a line; a value nested deeper is written
// compact on the line of its key. Indentation then grows no further, so however deeply a value
// nests, its indented text stays within ten times its compact one.
inline constexpr int kIndentedLevels = 8;

// Encodes the tree in its own key order. Integers print exactly; floats shortest round-trip.
// The indented form has no trailing newline.
std::string encodeJson(const OrderedJson& value, JsonLayout layout = JsonLayout::Compact);

// A decoded "any" value as it must be written back: object keys sorted by bytes, every number a
// float64 (so 12345678901234567890 prints 12345678901234567000).
OrderedJson anyValue(const OrderedJson& value);
OrderedJson anyValue(const nlohmann::json& value);

// The text of encodeJson(anyValue(value), layout), written from the value itself without that
// copy of it; none once the text would be longer than maxBytes, which is then all it holds.
std::optional<std::string> encodeAnyValue(const OrderedJson& value, JsonLayout layout,
                                          std::size_t maxBytes);

// A JSON string literal with "<", ">", "&", U+2028 and U+2029 escaped and invalid UTF-8 replaced.
std::string jsonQuote(std::string_view text);

// Shortest float64 text: decimal between 1e-6 and 1e21, exponent form outside.
std::string formatFloat64(double value);

// Double-quoted text with backslash escapes, as printed for %q.
std::string goQuote(std::string_view text);

// The text as it is, or goQuote of it when it holds a control character (line breaks, ESC and the
// like, U+2028 and U+2029 among them) or invalid UTF-8: what a log line shows of outside input, so
// that the input can neither start a line of its own nor steer a terminal.
std::string quoteIfUnsafe(std::string text);

}  // namespace trevanik
