/*
 * Turns JSON text into a JsonNode tree through nlohmann's SAX interface. TreeBuilder receives one
 * callback per token and places each scalar into the innermost open container, which is tracked on
 * stack_. Each opened object or array pushes a pointer to itself, and its end pops it. Object
 * members take their name from the preceding key callback and are appended in document order,
 * duplicates included. On a syntax error the builder records a position and a reason that contain
 * no document text, and parseJsonTree returns them. toJson later collapses a node into a plain
 * nlohmann value.
 */
#include "backend/config/json_tree.h"

#include <algorithm>

#include <fmt/format.h>

namespace trevanik::config {

namespace {

// Deeper documents are refused so that the recursive walks over the tree stay bounded.
constexpr std::size_t kMaxDepth = 10000;

using Json = nlohmann::json;

// Where a byte offset lies, counting lines and columns from 1.
std::string positionText(std::string_view text, std::size_t offset) {
    offset = std::min(offset, text.size());
    std::string_view before = text.substr(0, offset);
    std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    std::size_t lineStart = before.rfind('\n');
    std::size_t column = lineStart == std::string_view::npos ? offset + 1 : offset - lineStart;
    return fmt::format("line {}, column {}", line, column);
}

// The parser's reason without its "last read: '...'" part, which quotes the document.
std::string reasonText(const std::string& what) {
    // Keeps only the text after the ": " that follows "column ", then cuts off the quoted
    // last-read part. A message without that shape becomes just "syntax error".
    std::size_t start = what.find("column ");
    start = start == std::string::npos ? std::string::npos : what.find(": ", start);
    if (start == std::string::npos) return "syntax error";
    std::string reason = what.substr(start + 2);
    std::size_t quoted = reason.find("; last read: '");
    if (quoted != std::string::npos) reason.erase(quoted);
    return reason;
}

class TreeBuilder : public nlohmann::json_sax<Json> {
  public:
    explicit TreeBuilder(std::string_view text) : text_(text) {}

    bool null() override { return put(JsonNode{}); }
    bool boolean(bool v) override {
        JsonNode n;
        n.kind = JsonNode::Kind::Boolean;
        n.boolean = v;
        return put(std::move(n));
    }
    bool number_integer(number_integer_t v) override {
        JsonNode n;
        n.kind = JsonNode::Kind::Integer;
        n.integer = v;
        return put(std::move(n));
    }
    bool number_unsigned(number_unsigned_t v) override {
        JsonNode n;
        // Unsigned values that fit in int64 become Integer, so decoders see one kind for ordinary
        // whole numbers; only values above INT64_MAX keep the Unsigned kind.
        if (v <= static_cast<std::uint64_t>(INT64_MAX)) {
            n.kind = JsonNode::Kind::Integer;
            n.integer = static_cast<std::int64_t>(v);
        } else {
            n.kind = JsonNode::Kind::Unsigned;
            n.unsignedInteger = v;
        }
        return put(std::move(n));
    }
    bool number_float(number_float_t v, const string_t&) override {
        JsonNode n;
        n.kind = JsonNode::Kind::Float;
        n.floating = v;
        return put(std::move(n));
    }
    bool string(string_t& v) override {
        JsonNode n;
        n.kind = JsonNode::Kind::String;
        n.text = std::move(v);
        return put(std::move(n));
    }
    // A binary value is stored as null.
    bool binary(binary_t&) override { return put(JsonNode{}); }
    bool start_object(std::size_t) override { return open(JsonNode::Kind::Object); }
    bool key(string_t& k) override {
        // The name is held until the next value is placed, and place consumes it.
        pendingKey_ = std::move(k);
        return true;
    }
    bool end_object() override {
        // The parser calls end_object or end_array only after a matching start, so the stack is
        // never empty here.
        stack_.pop_back();
        return true;
    }
    bool start_array(std::size_t) override { return open(JsonNode::Kind::Array); }
    bool end_array() override {
        stack_.pop_back();
        return true;
    }
    bool parse_error(std::size_t position, const std::string&,
                     const nlohmann::detail::exception& ex) override {
        // Stepping back one turns the parser's byte count into the offset of the last byte read,
        // and a position of 0 stays 0. Returning false stops the parse.
        error_ =
            positionText(text_, position == 0 ? 0 : position - 1) + ": " + reasonText(ex.what());
        return false;
    }

    JsonNode& root() { return root_; }
    const std::string& error() const { return error_; }

  private:
    // Places a finished value where the parser is now and returns where it went.
    JsonNode* place(JsonNode node) {
        if (stack_.empty()) {
            root_ = std::move(node);
            return &root_;
        }
        JsonNode* parent = stack_.back();
        if (parent->kind == JsonNode::Kind::Object) {
            // pendingKey_ is moved out, so each key names exactly one member.
            parent->members.emplace_back(std::move(pendingKey_), std::move(node));
            return &parent->members.back().second;
        }
        parent->items.push_back(std::move(node));
        return &parent->items.back();
    }
    bool put(JsonNode node) {
        place(std::move(node));
        return true;
    }
    bool open(JsonNode::Kind kind) {
        // The depth is checked before anything is added, so the builder's own message reaches
        // parseJsonTree and sax_parse returns false.
        if (stack_.size() >= kMaxDepth) {
            error_ = fmt::format("nesting deeper than {} levels", kMaxDepth);
            return false;
        }
        JsonNode node;
        node.kind = kind;
        // Only the innermost open container grows, so pointers to the open ones stay valid.
        stack_.push_back(place(std::move(node)));
        return true;
    }

    std::string_view text_;
    JsonNode root_;
    std::vector<JsonNode*> stack_;
    std::string pendingKey_;
    std::string error_;
};

}  // namespace

const char* kindName(JsonNode::Kind kind) {
    switch (kind) {
        case JsonNode::Kind::Null: return "null";
        case JsonNode::Kind::Boolean: return "a boolean";
        case JsonNode::Kind::Integer:
        case JsonNode::Kind::Unsigned:
        // All three number kinds share "a number", so messages never say how a number was written.
        case JsonNode::Kind::Float: return "a number";
        case JsonNode::Kind::String: return "a string";
        case JsonNode::Kind::Array: return "an array";
        case JsonNode::Kind::Object: return "an object";
    }
    // Reached only for a value outside the enum.
    return "a value";
}

Json JsonNode::toJson() const {
    switch (kind) {
        case Kind::Null: return nullptr;
        case Kind::Boolean: return boolean;
        case Kind::Integer: return integer;
        case Kind::Unsigned: return unsignedInteger;
        case Kind::Float: return floating;
        case Kind::String: return text;
        case Kind::Array: {
            Json out = Json::array();
            for (const auto& item : items) out.push_back(item.toJson());
            return out;
        }
        case Kind::Object: {
            Json out = Json::object();
            // Members are assigned in order through operator[], so a later duplicate overwrites an
            // earlier one.
            for (const auto& [k, v] : members) out[k] = v.toJson();
            return out;
        }
    }
    return nullptr;
}

// Not the one reader of outside text (base/json_decode.h): config.json is the operator's own file,
// read once at start, whose tree keeps every duplicate member and the library's own reasons.
Result<JsonNode> parseJsonTree(std::string_view text) {
    // Refused before parsing, with a fixed position, since the byte-order mark is not part of any
    // JSON value.
    if (text.starts_with("\xEF\xBB\xBF")) {
        return Error("line 1, column 1: a byte-order mark is not allowed before the JSON value");
    }
    TreeBuilder builder(text);
    // Strict parsing makes any text after the first complete value an error.
    bool ok = Json::sax_parse(text, &builder, Json::input_format_t::json, true);
    if (!ok) {
        // Falls back to "syntax error" when the parser failed without reporting through
        // parse_error.
        return Error(builder.error().empty() ? std::string("syntax error") : builder.error());
    }
    return std::move(builder.root());
}

}  // namespace trevanik::config
