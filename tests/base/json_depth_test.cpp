#include "base/json_depth.h"

#include <pthread.h>
#include <sys/mman.h>

#include <cstring>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/go_json.h"
#include "base/json_decode.h"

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
    enum class Refused { No, AsTooDeep, AsNotJson };
    const struct {
        const char* name;
        std::string text;
        Refused refused;
    } cases[] = {
        {"arrays at the bound", nestedArrays(bound), Refused::No},
        {"objects at the bound", nestedObjects(bound), Refused::No},
        {"arrays one deeper", nestedArrays(bound + 1), Refused::AsTooDeep},
        {"objects one deeper", nestedObjects(bound + 1), Refused::AsTooDeep},
        {"100,000 arrays", nestedArrays(100000), Refused::AsTooDeep},
        {"brackets inside texts", R"({"a":")" + std::string(500, '[') + R"(\"[{"})", Refused::No},
        {"an escaped quote does not end a text", R"(["\")" + std::string(500, '{') + R"("])",
         Refused::No},
        {"closers outside any level buy no depth", std::string(50, ']') + nestedArrays(bound + 1),
         Refused::AsNotJson},
        {"not JSON at all", std::string(bound + 1, '{'), Refused::AsNotJson},
        {"many values side by side",
         "[" + nestedArrays(bound - 1) + "," + nestedArrays(bound - 1) + "]", Refused::No},
    };
    for (const auto& c : cases) {
        Result<OrderedJson> got = decodeJson(c.text);
        EXPECT_EQ(!got.ok(), c.refused != Refused::No) << c.name;
        if (!got.ok()) {
            EXPECT_EQ(got.error().is(errJsonTooDeep()), c.refused == Refused::AsTooDeep) << c.name;
        }
    }
}

// The most stack the work takes on a thread of its own: the thread runs on a stack filled with a
// pattern beforehand, and what it overwrote is what it took (with whatever the thread keeps there
// besides, the same for every thread). A page below the stack ends a run that outgrows it.
std::size_t stackTaken(std::function<void()> work) {
    constexpr std::size_t kPage = 4096;
    constexpr std::size_t kSize = 4 << 20;
    void* mapped =
        mmap(nullptr, kPage + kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (mapped == MAP_FAILED) return kSize;
    auto* guard = static_cast<unsigned char*>(mapped);
    unsigned char* stack = guard + kPage;
    mprotect(guard, kPage, PROT_NONE);
    const std::vector<unsigned char> untouched(kPage, 0xA5);
    for (std::size_t at = 0; at < kSize; at += kPage)
        std::memcpy(stack + at, untouched.data(), kPage);
    pthread_attr_t attr;
    pthread_attr_init(&attr);
    pthread_attr_setstack(&attr, stack, kSize);
    pthread_t thread;
    auto run = [](void* arg) -> void* {
        (*static_cast<std::function<void()>*>(arg))();
        return nullptr;
    };
    const bool started = pthread_create(&thread, &attr, run, &work) == 0;
    pthread_attr_destroy(&attr);
    if (started) pthread_join(thread, nullptr);
    // The stack grows down, from its end: whole pages first, then bytes.
    std::size_t low = 0;
    while (low < kSize && std::memcmp(stack + low, untouched.data(), kPage) == 0) low += kPage;
    while (low < kSize && stack[low] == untouched[0]) ++low;
    munmap(mapped, kPage + kSize);
    return started ? kSize - low : kSize;
}

// What the program does with a value from outside (copies, conversions, merges, our own writer)
// recurses once per level. At the bound it takes a small part of the smallest stack a thread gets
// by default (2 MiB, where no stack limit is set), in every build: a bound set too high fails here
// in the sanitizer builds, whose frames are largest.
TEST(JsonDepth, AValueAtTheBoundTakesLittleOfAThreadsStackInEveryBuild) {
    auto everything = [](const std::string& text) {
        return [text] {
            const OrderedJson ordered = OrderedJson::parse(text);
            const OrderedJson copy(ordered);
            const nlohmann::json plain(ordered);
            const OrderedJson back(plain);
            nlohmann::json merged = nlohmann::json::object();
            merged.merge_patch(plain);
            EXPECT_EQ(copy, back);
            EXPECT_EQ(encodeJson(anyValue(ordered)), plain.dump());
            EXPECT_FALSE(encodeJson(anyValue(merged), JsonLayout::Indented).empty());
        };
    };
    const std::size_t base = stackTaken(everything(nestedObjects(1)));
    for (const std::string& text : {nestedArrays(kMaxJsonDepth), nestedObjects(kMaxJsonDepth)}) {
        ASSERT_TRUE(decodeJson(text).ok());
        EXPECT_LT(stackTaken(everything(text)) - base, 512u * 1024) << text.substr(0, 20);
    }
}

}  // namespace
}  // namespace trevanik
