/*
 * Tests decodeJson and readJsonMembers. Valid texts must decode to the same tree, in values, types
 * and key order, that the library's own parser gives. Bad texts must give an error naming the
 * line, the byte column and the fault, and depth and number range have their own error kinds.
 * readJsonMembers passes chosen members on as their raw source text and checks the others against
 * kMaxJsonDepth.
 */
#include "base/json_decode.h"

#include <string>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json_depth.h"

namespace trevanik {
namespace {

// Objects of n members "k0".."k(n-1)" whose values are their positions, then the tail.
std::string manyMembers(int n, const std::string& tail = "") {
    // For n = 2 and tail ",\"k0\":9", the text is {"k0":0,"k1":1,"k0":9}. The tail goes before the
    // closing brace so it can add or repeat members.
    std::string text = "{";
    for (int i = 0; i < n; ++i) text += fmt::format("{}\"k{}\":{}", i ? "," : "", i, i);
    return text + tail + "}";
}

TEST(DecodeJson, TreesAreThoseOfTheLibrarysOwnParserRepeatedKeysIncluded) {
    // Every text decodes to the very tree (values, types and key order) the library's parser
    // gives; a repeated key keeps its first place and takes its last value, in small objects and
    // in ones long enough to be looked up through the index.
    const std::string texts[] = {
        "null",
        "true",
        R"("caf\u00e9 \ud83d\ude00")",
        "-12",
        "18446744073709551615",
        "1.5e3",
        "[]",
        "{}",
        R"([1,"a",[{}],{"b":[null,false]}])",
        R"({"z":1,"a":2,"m":{"y":[1,2],"b":{}}})",
        R"({"a":1,"b":2,"a":3})",
        R"({"a":{"x":1,"y":2},"b":0,"a":{"z":3}})",
        R"({"a":[1,2],"a":"text","a":{"deep":{"a":1,"a":2}}})",
        R"({"schedule":[],"Schedule":null,"schedule":[{"id":"x"}]})",
        " \t\r\n[ 1 , -1 , 0 , -0 , 1E2 , 1e+2 , 2.5e-3 , 1e-400 , -1e-400 ] ",
        "[9223372036854775807,-9223372036854775808,-9223372036854775809,18446744073709551616]",
        "123456789012345678901234567890.5e-3",
        R"(["\"\\\/\b\f\n\r\t","\u0000\u001f\u00FF\uFFFD\ud834\udd1e"])",
        "[\"caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x98\x80\"]",
        R"({"":"","\u0041":{"b\u00e9":[true,false,null]}})",
        manyMembers(9, R"(,"k0":"again")"),
        manyMembers(200, R"(,"k150":{"n":1},"k199":null,"new":true,"k3":[3])"),
        R"([{"k":1,"k":2},{"k":3}])",
    };
    // Checks both that the trees are equal and that their compact texts match.
    for (const std::string& text : texts) {
        Result<OrderedJson> got = decodeJson(text);
        ASSERT_TRUE(got.ok()) << text << ": " << got.error().text();
        const OrderedJson want = OrderedJson::parse(text);
        EXPECT_EQ(*got, want) << text;
        EXPECT_EQ(encodeJson(*got), encodeJson(want)) << text;
    }
}

// What is wrong, and where: the line and the column in bytes, as an editor counts them.
TEST(DecodeJson, ErrorsNameThePlaceAndWhatIsWrong) {
    // Nests kMaxJsonDepth+1 arrays. The error column 129 is the first bracket past the bound,
    // matching the 128 levels in the message.
    const std::string deep =
        std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
    const struct {
        std::string text;
        std::string error;
    } cases[] = {
        {"", "parse error at line 1, column 1: unexpected end of input; expected a value"},
        {"{", "parse error at line 1, column 2: unexpected end of input; expected a string"},
        {"[1,]", "parse error at line 1, column 4: unexpected character; expected a value"},
        {"[1,2", "parse error at line 1, column 5: unexpected end of input; expected ',' or ']'"},
        {R"({"a":1 "b":2})",
         "parse error at line 1, column 8: expected ',' or '}' after an object member"},
        {R"({"a" 1})", "parse error at line 1, column 6: expected ':' after an object key"},
        {"{1:2}", "parse error at line 1, column 2: expected a string"},
        {"{} {}", "parse error at line 1, column 4: unexpected data after the value"},
        {"{} // note", "parse error at line 1, column 4: unexpected data after the value"},
        {"01", "parse error at line 1, column 2: unexpected data after the value"},
        {"-", "parse error at line 1, column 2: invalid number; expected a digit"},
        {"1.", "parse error at line 1, column 3: invalid number; expected a digit after '.'"},
        {"1e+",
         "parse error at line 1, column 4: invalid number; expected a digit in the exponent"},
        {"{\n  \"a\": tru\n}", "parse error at line 2, column 8: invalid literal"},
        {"\"a\x01\"",
         "parse error at line 1, column 3: control character in a string; it must be escaped"},
        {"\"\xff\"", "parse error at line 1, column 2: invalid UTF-8 in a string"},
        {"\"\xc0\xaf\"", "parse error at line 1, column 2: invalid UTF-8 in a string"},
        {"\"\xed\xa0\x80\"", "parse error at line 1, column 2: invalid UTF-8 in a string"},
        {"\"\xf4\x90\x80\x80\"", "parse error at line 1, column 2: invalid UTF-8 in a string"},
        {"\"\xe2\x82\"", "parse error at line 1, column 2: invalid UTF-8 in a string"},
        {R"("\x")", "parse error at line 1, column 2: invalid escape in a string"},
        {R"("\u12g4")", "parse error at line 1, column 2: invalid \\u escape in a string"},
        {R"("a\ud800b")",
         "parse error at line 1, column 3: high surrogate without its low surrogate in a string"},
        {R"("\udc00")", "parse error at line 1, column 2: lone low surrogate in a string"},
        {"\xef\xbb\xbf{}",
         "parse error at line 1, column 1: unexpected character; expected a value"},
        {"[1e400]", "parse error at line 1, column 2: number beyond the range of a double"},
        {"-" + std::string(401, '9'),
         "parse error at line 1, column 1: number beyond the range of a double"},
        {deep, "parse error at line 1, column 129: exceeded max depth of 128 levels"},
    };
    for (const auto& c : cases) {
        Result<OrderedJson> got = decodeJson(c.text);
        ASSERT_FALSE(got.ok()) << c.text;
        EXPECT_EQ(got.error().text(), c.error) << c.text;
        // The message ending tells which error kind to expect: only the depth case is
        // errJsonTooDeep, and only the two number cases are errJsonNumberOutOfRange.
        EXPECT_EQ(got.error().is(errJsonTooDeep()), c.error.ends_with("levels")) << c.text;
        EXPECT_EQ(got.error().is(errJsonNumberOutOfRange()), c.error.ends_with("double")) << c.text;
    }
    // Exactly kMaxJsonDepth levels is still accepted, so the bound is inclusive.
    EXPECT_TRUE(decodeJson(std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']')));
}

TEST(DecodeJson, AnObjectOfVeryManyMembersKeepsItsOrderAndItsLastValues) {
    constexpr int kMembers = 80000;
    // An object far larger than the other cases, with repeats of k1 and of the last key at its
    // end. Order must stay k0 to k79999 with no extra member, and each repeated key must keep its
    // first place while taking its later value.
    Result<OrderedJson> got = decodeJson(manyMembers(kMembers, R"(,"k1":"last","k79999":-1)"));
    ASSERT_TRUE(got.ok()) << got.error().text();
    ASSERT_EQ(got->size(), static_cast<std::size_t>(kMembers));
    int position = 0;
    for (auto it = got->begin(); it != got->end(); ++it, ++position) {
        ASSERT_EQ(it.key(), fmt::format("k{}", position));
    }
    // Keys that are never repeated keep their own values.
    EXPECT_EQ((*got)["k0"], 0);
    EXPECT_EQ((*got)["k1"], "last");
    EXPECT_EQ((*got)["k40000"], 40000);
    EXPECT_EQ((*got)["k79999"], -1);
}

// The members of an object as the text has them: the ones handed on are held to JSON's grammar
// alone, whatever they nest or hold; the others to the nesting bound.
TEST(ReadJsonMembers, HandsValuesOnAsTheirTextAndHoldsTheOthersToTheBound) {
    using Members = std::vector<std::pair<std::string, std::string>>;
    // Handed-on values skip the depth bound and the number range: 100000 levels, 1e400 and a
    // number past a double's range all pass through as text.
    const std::string deep = std::string(100000, '[') + std::string(100000, ']');
    const std::string atBound = std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']');
    // One level past the bound: allowed under a handed-on key, refused as too deep under any
    // other.
    const std::string beyond = "[" + atBound + "]";
    const std::string huge = "-" + std::string(401, '9') + ".5e99999999999";
    enum class Refused { No, AsNotJson, AsTooDeep };
    const struct {
        std::string text;
        Members members;
        Refused refused = Refused::No;
    } cases[] = {
        {"null", {}},
        {" { } ", {}},
        {R"( {"raw" : [1e400, )" + huge + R"(] , "b\u00e9":"x", "raw":)" + deep + " } ",
         {{"raw", "[1e400, " + huge + "]"}, {"b\xc3\xa9", R"("x")"}, {"raw", deep}}},
        {R"({"RAW":)" + beyond + R"(,"other":)" + atBound + "}",
         {{"RAW", beyond}, {"other", atBound}}},
        {R"({"other":)" + beyond + "}", {}, Refused::AsTooDeep},
        {R"({"raw":[1,]})", {}, Refused::AsNotJson},
        {R"({"raw":1} x)", {}, Refused::AsNotJson},
        {R"({"raw":1,})", {}, Refused::AsNotJson},
        {R"({"raw":1)", {}, Refused::AsNotJson},
        {"[]", {}, Refused::AsNotJson},
        {R"("text")", {}, Refused::AsNotJson},
        {"nul", {}, Refused::AsNotJson},
    };
    // Keys are compared as written, so both "raw" and "RAW" are handed on.
    const auto handedOn = [](std::string_view key) { return key == "raw" || key == "RAW"; };
    for (const auto& c : cases) {
        const std::string name = c.text.substr(0, 60);
        // Each member's text is its value's source, trimmed of surrounding whitespace but keeping
        // inner spaces. A repeated key yields one member per occurrence, in text order. null and
        // an empty object give no members. Any other top-level value, a grammar fault anywhere, or
        // trailing data is refused.
        auto got = readJsonMembers(c.text, handedOn);
        ASSERT_EQ(got.ok(), c.refused == Refused::No) << name;
        if (!got.ok()) {
            // Only the too-deep member under a key that is not handed on counts as errJsonTooDeep;
            // every other refusal is a grammar fault.
            EXPECT_EQ(got.error().is(errJsonTooDeep()), c.refused == Refused::AsTooDeep) << name;
            continue;
        }
        Members members;
        for (const JsonMember& m : *got) members.emplace_back(m.key, std::string(m.text));
        EXPECT_EQ(members, c.members) << name;
    }
}

}  // namespace
}  // namespace trevanik
