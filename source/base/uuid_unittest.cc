/*
 * Tests the conversion between the text and byte forms of an id, and the random generation.
 * Parsing and the round trip are compared with one pattern of 16 different bytes, so a swapped or
 * shifted byte shows up.
 */
#include "base/uuid.h"

#include <set>
#include <string>

#include <gtest/gtest.h>

namespace base {
namespace {

const std::string kZeros(16, '\0');

std::string sequence()
{
    std::string bytes;
    // Byte i is i * 0x11, its index in both digits: 1 gives 0x11, 10 gives 0xaa, 15 gives 0xff.
    for (int i = 0; i < 16; ++i)
        bytes += static_cast<char>(0x10 * (i % 16) + i);
    return bytes;
}

TEST(UuidTest, FromString)
{
    // 00112233-4455-6677-8899-aabbccddeeff
    const std::string expected = sequence();
    const struct
    {
        const char* text;
        std::string bytes;
    } kCases[] = {
        {"00112233-4455-6677-8899-aabbccddeeff", expected},
        {"00112233-4455-6677-8899-AABBCCDDEEFF", expected},
        {"00112233445566778899aabbccddeeff", expected},
        {"-0011-22334455667788-99aabbccddeeff--", expected},
        {"", kZeros},
        // A letter beyond "f".
        {"00112233-4455-6677-8899-aabbccddeefg", kZeros},
        {"00112233-4455-6677-8899-aabbccddee f", kZeros},
        // 31 and 33 digits, 15 and 17 bytes.
        {"00112233-4455-6677-8899-aabbccddeef", kZeros},
        {"00112233-4455-6677-8899-aabbccddeeff0", kZeros},
        {"00112233-4455-6677-8899-aabbccddee", kZeros},
        {"00112233-4455-6677-8899-aabbccddeeff00", kZeros},
    };
    for (const auto& c : kCases)
        EXPECT_EQ(Uuid::fromString(c.text), c.bytes) << c.text;
}

TEST(UuidTest, TextAndByteFormsRunFromTheTopOfHigh)
{
    const Uuid uuid{0x0011223344556677ULL, 0x8899aabbccddeeffULL};
    EXPECT_EQ(uuid.toString(), "00112233-4455-6677-8899-aabbccddeeff");
    EXPECT_EQ(Uuid::fromString(uuid.toString()), sequence());
}

TEST(UuidTest, GeneratedIdsAreDistinctVersion4Variant10)
{
    constexpr int kCount = 10000;
    std::set<std::string> seen;
    // Every one of the 122 random bits must be seen both set and clear.
    uint64_t ones_high = 0, ones_low = 0;
    uint64_t zeros_high = 0, zeros_low = 0;
    for (int i = 0; i < kCount; ++i)
    {
        const Uuid uuid = Uuid::generate();
        const std::string text = uuid.toString();
        ASSERT_EQ(text.size(), 36u);
        // The version digit follows 8 + 4 digits and 2 dashes, so its index is 14.
        ASSERT_EQ(text[14], '4') << text;
        // Index 19 opens the fourth group. Its top two bits are 10, which leaves 1000 to 1011 in
        // binary, the digits 8 to b.
        ASSERT_NE(std::string("89ab").find(text[19]), std::string::npos) << text;
        ASSERT_EQ(Uuid::fromString(text).size(), 16u);
        ASSERT_NE(Uuid::fromString(text), kZeros);
        seen.insert(text);
        ones_high |= uuid.high;
        ones_low |= uuid.low;
        // The complement turns clear bits into ones, so this gathers the positions that were 0 at
        // least once.
        zeros_high |= ~uuid.high;
        zeros_low |= ~uuid.low;
    }
    EXPECT_EQ(seen.size(), static_cast<size_t>(kCount));
    // The version digit is 0100 in each id: the bits of 0xB000 are never set and 0x4000 is never
    // clear.
    EXPECT_EQ(ones_high, ~0xB000ULL);
    EXPECT_EQ(zeros_high, ~0x4000ULL);
    // Likewise the variant 10 keeps the top bit set and the next one clear.
    EXPECT_EQ(ones_low, ~0x4000000000000000ULL);
    EXPECT_EQ(zeros_low, ~0x8000000000000000ULL);
}

} // namespace
} // namespace base
