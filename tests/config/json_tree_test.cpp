/*
 * Checks parseJsonTree on well-formed and faulty input. Repeated object members stay in document
 * order, and toJson collapses them. Number literals are classed as Integer, Float or Unsigned by
 * how they are spelled and by their range. Syntax errors report line, column and cause without
 * echoing document text, and nesting past the limit fails with an error instead of crashing.
 */
#include "backend/config/json_tree.h"

#include <gtest/gtest.h>

namespace trevanik::config {
namespace {

TEST(JsonTree, KeepsRepeatedMembersInDocumentOrder) {
    // Key "a" appears twice, so members holds three pairs, and the second "a" stays at index 2
    // after "b".
    auto tree = parseJsonTree(R"({"a": 1, "b": {"x": true}, "a": "two"})");
    ASSERT_TRUE(tree.ok()) << tree.error().text();
    ASSERT_EQ(tree->members.size(), 3u);
    EXPECT_EQ(tree->members[0].first, "a");
    EXPECT_EQ(tree->members[0].second.integer, 1);
    EXPECT_EQ(tree->members[2].first, "a");
    EXPECT_EQ(tree->members[2].second.text, "two");
    // Only one "a" survives in the object, and it holds the later value "two".
    EXPECT_EQ(tree->toJson(), (nlohmann::json{{"a", "two"}, {"b", {{"x", true}}}}));
}

TEST(JsonTree, TellsIntegersFromNumbersWithFractionOrExponent) {
    // -0 has no fraction or exponent, so it is an Integer; 1.0 and 4e3 are Float even though their
    // values are whole; the last literal exceeds the signed 64-bit range, so it becomes Unsigned.
    auto tree = parseJsonTree(R"([1, -0, 1.0, 4e3, 18446744073709551615])");
    ASSERT_TRUE(tree.ok());
    const auto& items = tree->items;
    EXPECT_EQ(items[0].kind, JsonNode::Kind::Integer);
    EXPECT_EQ(items[1].kind, JsonNode::Kind::Integer);
    EXPECT_EQ(items[2].kind, JsonNode::Kind::Float);
    EXPECT_EQ(items[3].kind, JsonNode::Kind::Float);
    EXPECT_EQ(items[4].kind, JsonNode::Kind::Unsigned);
}

struct ErrorCase {
    const char* text;
    const char* message;
};

TEST(JsonTree, ErrorsSayWhereAndWhyWithoutQuotingTheDocument) {
    const ErrorCase cases[] = {
        {"",
         "line 1, column 1: syntax error while parsing value - unexpected end of input; "
         "expected '[', '{', or a literal"},
        {"{\n  \"password\": secret}",
         "line 2, column 15: syntax error while parsing value - invalid literal"},
        {"{\n \"pw\": \"sec\nret\"}",
         "line 2, column 12: syntax error while parsing value - invalid string: control character "
         "U+000A (LF) must be escaped to \\u000A or \\n"},
        {"{} secret", "line 1, column 4: syntax error while parsing value - invalid literal"},
        {"{}}",
         "line 1, column 3: syntax error while parsing value - unexpected '}'; expected end "
         "of input"},
        {"{\"password\": \"secret",
         "line 1, column 21: syntax error while parsing value - invalid "
         "string: missing closing quote"},
        {"\xEF\xBB\xBF{}",
         "line 1, column 1: a byte-order mark is not allowed before the JSON value"},
    };
    for (const auto& c : cases) {
        auto tree = parseJsonTree(c.text);
        ASSERT_FALSE(tree.ok()) << c.text;
        EXPECT_EQ(tree.error().text(), c.message) << c.text;
        // This holds even when the message's exact wording changes: the value text must never
        // appear in the error.
        EXPECT_EQ(tree.error().text().find("secret"), std::string::npos);
    }
}

TEST(JsonTree, RefusesNestingBeyondTheLimitWithoutCrashing) {
    // Opens 20000 arrays, twice the depth named in the expected message.
    std::string deep(20000, '[');
    deep += std::string(20000, ']');
    auto tree = parseJsonTree(deep);
    ASSERT_FALSE(tree.ok());
    EXPECT_EQ(tree.error().text(), "nesting deeper than 10000 levels");
}

}  // namespace
}  // namespace trevanik::config
