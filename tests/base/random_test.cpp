/*
 * Tests the random helpers: hexText's fixed byte-to-text mapping, randomHex's length, alphabet and
 * freshness, and randomBytes filling a whole buffer.
 */
#include "base/random.h"

#include <set>
#include <vector>

#include <gtest/gtest.h>

namespace trevanik {
namespace {

TEST(HexText, TwoLowerCaseDigitsPerByteInOrder) {
    struct Case {
        std::vector<std::uint8_t> bytes;
        std::string want;
    };
    const Case cases[] = {
        {{}, ""},
        {{0x00}, "00"},
        {{0x0f, 0xf0}, "0ff0"},
        {{0xde, 0xad, 0xbe, 0xef, 0x01, 0x9a}, "deadbeef019a"},
    };
    for (const auto& c : cases) EXPECT_EQ(hexText(c.bytes), c.want) << c.want;
}

TEST(RandomHex, HasTwoHexDigitsPerByteAndIsFreshEachTime) {
    // Zero bytes is included, so an empty request must succeed and give an empty string rather
    // than an error.
    for (std::size_t bytes : {std::size_t{0}, std::size_t{1}, std::size_t{8}, std::size_t{16}}) {
        auto id = randomHex(bytes);
        ASSERT_TRUE(id.ok()) << id.error().text();
        EXPECT_EQ(id->size(), 2 * bytes);
        EXPECT_EQ(id->find_first_not_of("0123456789abcdef"), std::string::npos) << *id;
    }
    std::set<std::string> seen;
    for (int i = 0; i < 100; ++i) {
        auto id = randomHex(8);
        ASSERT_TRUE(id.ok()) << id.error().text();
        seen.insert(*id);
    }
    // Each id carries 8 bytes (64 bits), so a repeat among 100 draws is vanishingly unlikely; a
    // duplicate means the ids are not fresh.
    EXPECT_EQ(seen.size(), 100u);
}

TEST(RandomBytes, FillsTheBufferToItsEnd) {
    std::vector<std::uint8_t> bytes(64 * 1024, 0);
    ASSERT_TRUE(randomBytes(bytes).ok());
    // The last kilobyte being all zeros after a fill has a chance of 2^-8192.
    std::size_t zeros = 0;
    // Only the tail is checked, because a fill that stopped early would leave those bytes at their
    // initial zeros.
    for (std::size_t i = bytes.size() - 1024; i < bytes.size(); ++i) zeros += bytes[i] == 0;
    EXPECT_LT(zeros, 1024u);
}

}  // namespace
}  // namespace trevanik
