#include "base/json_depth.h"

#include <pthread.h>

#include <functional>
#include <string>

#include <gtest/gtest.h>

#include "base/go_json.h"

namespace trevanik {
namespace {

std::string nestedArrays(std::size_t depth) {
    return std::string(depth, '[') + std::string(depth, ']');
}

std::string nestedObjects(std::size_t depth) {
    std::string text;
    for (std::size_t i = 0; i < depth; ++i) text += R"({"k":)";
    text += "1";
    text += std::string(depth, '}');
    return text;
}

TEST(JsonDepth, TextsNestedBeyondTheBoundAreRefusedWhateverElseTheyHold) {
    const std::size_t bound = kMaxJsonDepth;
    const struct {
        const char* name;
        std::string text;
        bool refused;
    } cases[] = {
        {"arrays at the bound", nestedArrays(bound), false},
        {"objects at the bound", nestedObjects(bound), false},
        {"arrays one deeper", nestedArrays(bound + 1), true},
        {"objects one deeper", nestedObjects(bound + 1), true},
        {"100,000 arrays", nestedArrays(100000), true},
        {"brackets inside texts", R"({"a":")" + std::string(500, '[') + R"(\"[{"})", false},
        {"an escaped quote does not end a text", R"(["\")" + std::string(500, '{') + R"("])",
         false},
        {"closers outside any level buy no depth", std::string(50, ']') + nestedArrays(bound + 1), true},
        {"not JSON at all", std::string(bound + 1, '{'), true},
        {"many values side by side", "[" + nestedArrays(bound - 1) + "," + nestedArrays(bound - 1) + "]",
         false},
    };
    for (const auto& c : cases) {
        Status st = checkJsonDepth(c.text);
        EXPECT_EQ(!st, c.refused) << c.name;
        if (!st) {
            EXPECT_EQ(st.error().text(), "exceeded max depth of 128 levels") << c.name;
        }
    }
}

// Runs the work on a thread with a stack of that many bytes.
void onStackOf(std::size_t bytes, std::function<void()> work) {
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstacksize(&attr, bytes);
    pthread_t thread;
    auto run = [](void* arg) -> void* {
        (*static_cast<std::function<void()>*>(arg))();
        return nullptr;
    };
    ASSERT_EQ(pthread_create(&thread, &attr, run, &work), 0);
    pthread_join(thread, nullptr);
    pthread_attr_destroy(&attr);
}

// What the program does with a value from outside recurses once per level: at the bound it fits
// in a quarter of the smallest stack a thread gets by default (2 MiB, with no stack limit set),
// in every build. Too high a bound ends this test with a stack overflow.
TEST(JsonDepth, AValueAtTheBoundIsCopiedAndWrittenOnAQuarterOfTheSmallestThreadStack) {
    for (const std::string& text : {nestedArrays(kMaxJsonDepth), nestedObjects(kMaxJsonDepth)}) {
        ASSERT_TRUE(checkJsonDepth(text));
        bool done = false;
        onStackOf(512 * 1024, [&] {
            const OrderedJson ordered = OrderedJson::parse(text);
            const OrderedJson copy(ordered);
            const nlohmann::json plain(ordered);
            const OrderedJson back(plain);
            nlohmann::json merged = nlohmann::json::object();
            merged.merge_patch(plain);
            const std::string written = encodeJson(anyValue(plain), JsonLayout::Indented);
            done =
                copy == back && encodeJson(anyValue(ordered)) == plain.dump() && !written.empty();
        });
        EXPECT_TRUE(done) << text.substr(0, 20);
    }
}

}  // namespace
}  // namespace trevanik
