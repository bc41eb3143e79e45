/*
 * Checks Base64 in both directions against fixed pairs, and the little-endian reading of eight
 * bytes with its refusal of shorter input.
 */
#include "updater/util/base64.h"

#include "updater/util/byte_buffer.h"

#include <cstdint>
#include <stdexcept>
#include <vector>

#include <gtest/gtest.h>

namespace updater::util {
namespace {

TEST(Base64Test, RoundTripsUtf8Text)
{
    const struct
    {
        std::string text;
        std::string encoded;
    } kCases[] = {
        {"", ""},
        {"/opt/app", "L29wdC9hcHA="},
        {"/opt/app/", "L29wdC9hcHAv"},
        {"/opt/Кестрава", "L29wdC/QmtC10YHRgtGA0LDQstCw"},
    };
    for (const auto& test : kCases)
    {
        EXPECT_EQ(encodeBase64(test.text), test.encoded);
        EXPECT_EQ(decodeBase64(test.encoded), test.text);
    }
    // The encoding of "/opt/app" without its final "=": missing fill is refused, not tolerated.
    EXPECT_EQ(decodeBase64("L29wdC9hcHA"), std::nullopt);
}

TEST(ByteBufferTest, Reads8BytesLittleEndian)
{
    // Byte 1 counts as 0x80 << 8 = 32768; a signed byte would make the result negative.
    EXPECT_EQ(read8BytesFromBuffer(std::vector<uint8_t>{0x00, 0x80, 0, 0, 0, 0, 0, 0}), 32768);
    EXPECT_EQ(read8BytesFromBuffer(std::vector<uint8_t>(8, 0xFF)), -1);
    // The ninth byte, 0xEE, is ignored.
    EXPECT_EQ(read8BytesFromBuffer(std::vector<uint8_t>{1, 2, 3, 4, 5, 6, 7, 0x7F, 0xEE}),
              0x7F07060504030201);
    EXPECT_THROW(read8BytesFromBuffer(std::vector<uint8_t>(7, 0)), std::out_of_range);
}

} // namespace
} // namespace updater::util
