#include "base/base64.h"

#include <string>

#include <gtest/gtest.h>

namespace base {

TEST(Base64Test, EncodesWithFill)
{
    const struct
    {
        std::string input;
        std::string expected;
    } kCases[] = {
        {"", ""},
        {"f", "Zg=="},
        {"fo", "Zm8="},
        {"foo", "Zm9v"},
        {"foob", "Zm9vYg=="},
        {"fooba", "Zm9vYmE="},
        {"foobar", "Zm9vYmFy"},
        {std::string("\xFB\xFF\xBF", 3), "+/+/"},
        {std::string("\0\0\0", 3), "AAAA"},
    };
    for (const auto& test : kCases)
    {
        std::string buffer(base64EncodedBufferSize(test.input.size()), '#');
        const size_t written = base64Encode(
            buffer.data(), reinterpret_cast<const uint8_t*>(test.input.data()), test.input.size());
        EXPECT_EQ(written, test.expected.size());
        EXPECT_EQ(std::string(buffer.c_str()), test.expected);
        // The terminating zero is the last byte of the buffer.
        EXPECT_EQ(written + 1, buffer.size());
    }
}

} // namespace base
