#include "base/byte_order.h"

#include <gtest/gtest.h>

namespace trevanik::bigendian {
namespace {

// The most significant byte comes first, and reading the bytes back gives the number again.
TEST(BigEndian, WritesTheHighByteFirstAndReadsItBack) {
    struct Case {
        std::uint32_t value;
        std::vector<std::uint8_t> bytes;
    };
    const Case cases[] = {
        {0x00000000, {0x00, 0x00, 0x00, 0x00}},
        {0x000000ff, {0x00, 0x00, 0x00, 0xff}},
        {0x12345678, {0x12, 0x34, 0x56, 0x78}},
        {0xfedcba98, {0xfe, 0xdc, 0xba, 0x98}},
    };
    for (const auto& c : cases) {
        std::vector<std::uint8_t> out = {0xaa};  // written after what is already there
        put32(out, c.value);
        ASSERT_EQ(out.size(), 5u);
        EXPECT_EQ(std::vector<std::uint8_t>(out.begin() + 1, out.end()), c.bytes) << c.value;
        EXPECT_EQ(get32(out, 1), c.value);

        const auto low = static_cast<std::uint16_t>(c.value);
        std::vector<std::uint8_t> half;
        put16(half, low);
        EXPECT_EQ(half, std::vector<std::uint8_t>(c.bytes.begin() + 2, c.bytes.end())) << c.value;
        EXPECT_EQ(get16(out, 3), low);
    }
}

}  // namespace
}  // namespace trevanik::bigendian
