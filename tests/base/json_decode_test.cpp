#include "base/json_decode.h"

#include <string>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json_depth.h"

namespace trevanik {
namespace {

// Objects of n members "k0".."k(n-1)" whose values are their positions, then the tail.
std::string manyMembers(int n, const std::string& tail = "") {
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
        manyMembers(9, R"(,"k0":"again")"),
        manyMembers(200, R"(,"k150":{"n":1},"k199":null,"new":true,"k3":[3])"),
        R"([{"k":1,"k":2},{"k":3}])",
    };
    for (const std::string& text : texts) {
        Result<OrderedJson> got = decodeJson(text);
        ASSERT_TRUE(got.ok()) << text << ": " << got.error().text();
        const OrderedJson want = OrderedJson::parse(text);
        EXPECT_EQ(*got, want) << text;
        EXPECT_EQ(encodeJson(*got), encodeJson(want)) << text;
    }
}

TEST(DecodeJson, ErrorsAreTheParsersOwnAndTheNestingBoundHolds) {
    const std::string bad[] = {
        "", "{", "[1,]", "{} {}", R"({"a" 1})", "\"\xff\"", "1e400", "{} // note", "[1,2",
    };
    for (const std::string& text : bad) {
        Result<OrderedJson> got = decodeJson(text);
        ASSERT_FALSE(got.ok()) << text;
        std::string want;
        try {
            const OrderedJson parsed = OrderedJson::parse(text);
        } catch (const nlohmann::json::exception& e) {
            want = e.what();
        }
        EXPECT_EQ(got.error().text(), want) << text;
    }
    const std::string tooDeep =
        std::string(kMaxJsonDepth + 1, '[') + std::string(kMaxJsonDepth + 1, ']');
    Result<OrderedJson> deep = decodeJson(tooDeep);
    ASSERT_FALSE(deep.ok());
    EXPECT_NE(deep.error().text().find("max depth"), std::string::npos);
    EXPECT_TRUE(decodeJson(std::string(kMaxJsonDepth, '[') + std::string(kMaxJsonDepth, ']')));
}

TEST(DecodeJson, AnObjectOfVeryManyMembersKeepsItsOrderAndItsLastValues) {
    constexpr int kMembers = 80000;
    Result<OrderedJson> got = decodeJson(manyMembers(kMembers, R"(,"k1":"last","k79999":-1)"));
    ASSERT_TRUE(got.ok()) << got.error().text();
    ASSERT_EQ(got->size(), static_cast<std::size_t>(kMembers));
    int position = 0;
    for (auto it = got->begin(); it != got->end(); ++it, ++position) {
        ASSERT_EQ(it.key(), fmt::format("k{}", position));
    }
    EXPECT_EQ((*got)["k0"], 0);
    EXPECT_EQ((*got)["k1"], "last");
    EXPECT_EQ((*got)["k40000"], 40000);
    EXPECT_EQ((*got)["k79999"], -1);
}

}  // namespace
}  // namespace trevanik
