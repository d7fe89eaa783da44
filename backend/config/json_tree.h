// JSON text read into a tree that keeps every object member in document order, duplicates
// included, so that decoders can apply members one after another and let the last one win.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/result.h"

namespace trevanik::config {

struct JsonNode {
    enum class Kind { Null, Boolean, Integer, Unsigned, Float, String, Array, Object };

    Kind kind = Kind::Null;
    bool boolean = false;
    std::int64_t integer = 0;
    std::uint64_t unsignedInteger = 0;  // integers above the signed 64-bit range
    double floating = 0;                // numbers written with a fraction or an exponent
    std::string text;
    std::vector<JsonNode> items;
    std::vector<std::pair<std::string, JsonNode>> members;

    // The value as a plain JSON value: a repeated key keeps its last value.
    nlohmann::json toJson() const;
};

// "a string", "an object" and so on, for error texts.
const char* kindName(JsonNode::Kind kind);

// Parses one complete JSON document. Errors say where ("line 3, column 14") and why, but never
// quote the document, which may hold passwords. A leading UTF-8 byte-order mark is an error.
Result<JsonNode> parseJsonTree(std::string_view text);

}  // namespace trevanik::config
