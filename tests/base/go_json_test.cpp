/*
 * Tests the JSON text helpers against Go's encoding/json output. Covers shortest float text,
 * string quoting with HTML escapes and UTF-8 repair, compact and two-space indented layout, and
 * the key-sorted, float64-only form that anyValue produces. Also covers the cap on indentation
 * depth, the size-limited encodeAnyValue, and goQuote as Go's %q verb writes it.
 */
#include "base/go_json.h"

#include <gtest/gtest.h>

namespace trevanik {
namespace {

TEST(GoJson, Float64TextsAreShortestInGoLayout) {
    // Plain decimals are used from 1e-6 up to 1e20; from 1e21, and below 1e-6, the text switches
    // to exponent form with no zero padding ("1e-7", not "1e-07"). Integral values print with no
    // fraction, and 2^64-ish values print only their shortest round-trip digits.
    const std::vector<std::pair<double, std::string>> cases = {
        {1.0, "1"},
        {-0.0, "-0"},
        {0.1, "0.1"},
        {1.5, "1.5"},
        {100, "100"},
        {1e20, "100000000000000000000"},
        {1e21, "1e+21"},
        {1.5e300, "1.5e+300"},
        {1e-6, "0.000001"},
        {1e-7, "1e-7"},
        {123456789.125, "123456789.125"},
        {12345678901234567890.0, "12345678901234567000"},
        {4278190335.0, "4278190335"},
        {-2.5e-8, "-2.5e-8"},
    };
    for (const auto& [v, want] : cases) EXPECT_EQ(formatFloat64(v), want) << want;
}

TEST(GoJson, StringsAreEscapedForHtmlAndRepairedWhenInvalid) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"plain", R"("plain")"},
        {"a\"b\\c", R"("a\"b\\c")"},
        {"<script>&", R"("\u003cscript\u003e\u0026")"},
        {"line\nfeed\r\ttab", R"("line\nfeed\r\ttab")"},
        {std::string("nul\x01\x1f", 5), R"("nul\u0001\u001f")"},
        {"caf\xc3\xa9 \xe2\x80\xa8", "\"caf\xc3\xa9 \\u2028\""},
        {"bad\xff\xc3", R"("bad\ufffd\ufffd")"},
        {"\x7f", "\"\x7f\""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(jsonQuote(in), want);
}

TEST(GoJson, IndentedLayoutHasTwoSpaceStepsAndEmptyContainersInline) {
    // Keys keep the order of the input ("b" before "a"), and empty containers stay {} and [] on
    // one line even in the indented layout.
    OrderedJson doc = OrderedJson::parse(R"({"b":[1,{"x":null}],"a":{},"c":[],"d":"<"})");
    EXPECT_EQ(encodeJson(doc, JsonLayout::Indented),
              "{\n  \"b\": [\n    1,\n    {\n      \"x\": null\n    }\n  ],\n  \"a\": {},\n"
              "  \"c\": [],\n  \"d\": \"\\u003c\"\n}");
    EXPECT_EQ(encodeJson(doc), R"({"b":[1,{"x":null}],"a":{},"c":[],"d":"\u003c"})");
}

TEST(GoJson, AnyValuesSortKeysAndBecomeFloat64) {
    OrderedJson doc = OrderedJson::parse(R"({"z":1,"B":{"y":2,"a":[3,4.5]},"a":true})");
    // anyValue sorts keys byte by byte, so "B" comes before "a". Every number becomes a double, so
    // 2^64-1 comes out as 18446744073709552000.
    EXPECT_EQ(encodeJson(anyValue(doc)), R"({"B":{"a":[3,4.5],"y":2},"a":true,"z":1})");
    EXPECT_EQ(encodeJson(anyValue(nlohmann::json::parse("18446744073709551615"))),
              "18446744073709552000");
    EXPECT_EQ(encodeJson(anyValue(nlohmann::json())), "null");
}

// Deeper than kIndentedLevels a value goes on one line, so indentation stops growing: however deep
// a value nests, its indented text stays within ten times its compact one.
TEST(GoJson, IndentationStopsAtItsLevelsAndDeeperValuesAreWrittenCompact) {
    // Ten nested arrays: each of the first kIndentedLevels levels opens its own line, and
    // everything deeper is written compact on one line.
    const std::string ten = std::string(10, '[') + "1" + std::string(10, ']');
    std::string want;
    for (int i = 0; i < kIndentedLevels; ++i) want += std::string(2 * i, ' ') + "[\n";
    want += std::string(2 * kIndentedLevels, ' ') + "[[1]]";
    for (int i = kIndentedLevels - 1; i >= 0; --i) want += "\n" + std::string(2 * i, ' ') + "]";
    EXPECT_EQ(encodeJson(OrderedJson::parse(ten), JsonLayout::Indented), want);

    // These shapes would blow up if indentation kept growing. The first is 2001 arrays, each
    // nested 125 deep. The second is 2001 numbers sitting kIndentedLevels levels down.
    const std::string deep = std::string(125, '[') + std::string(125, ']');
    std::string nests = "[" + deep, numbers = std::string(kIndentedLevels, '[') + "0";
    for (int i = 0; i < 2000; ++i) nests += "," + deep, numbers += ",0";
    const std::string shapes[] = {nests + "]", numbers + std::string(kIndentedLevels, ']')};
    for (const auto& shape : shapes) {
        const OrderedJson value = OrderedJson::parse(shape);
        const std::string indented = encodeJson(value, JsonLayout::Indented);
        EXPECT_LT(indented.size(), 10 * encodeJson(value).size()) << shape.substr(0, 20);
        // Capping the indentation must not change the value the text parses back to.
        EXPECT_EQ(OrderedJson::parse(indented), value);
    }
}

TEST(GoJson, TheSortedCopysTextIsWrittenWithoutTheCopyAndNoLongerThanAllowed) {
    OrderedJson doc = OrderedJson::parse(
        R"({"z":1,"B":{"y":2,"a":[3,4.5,18446744073709551615]},"a":true,"s":"<"})");
    for (auto layout : {JsonLayout::Compact, JsonLayout::Indented}) {
        const std::string text = encodeJson(anyValue(doc), layout);
        // A limit equal to the full text's length still returns the text, and one byte less
        // returns nullopt, so the limit is inclusive.
        EXPECT_EQ(encodeAnyValue(doc, layout, text.size()), text);
        EXPECT_EQ(encodeAnyValue(doc, layout, text.size() - 1), std::nullopt);
    }
}

TEST(GoJson, QuoteLikePercentQ) {
    // Valid UTF-8 such as é is kept as is, while invalid bytes and control characters become \x
    // escapes.
    EXPECT_EQ(goQuote("a\"b\n\x01\xff\xc3\xa9"), R"("a\"b\n\x01\xffé")");
    // U+0085 and U+2028, which break lines in some viewers, and DEL.
    EXPECT_EQ(goQuote("\xc2\x85\xe2\x80\xa8\x7f"), R"("\u0085\u2028\x7f")");
}

}  // namespace
}  // namespace trevanik
