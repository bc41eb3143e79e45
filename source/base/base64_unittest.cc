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

TEST(Base64Test, DecodesStrictly)
{
    const struct
    {
        std::string input;
        bool valid;
        std::string expected;
    } kCases[] = {
        {"", true, ""},
        {"Zg==", true, "f"},
        {"Zm8=", true, "fo"},
        {"Zm9vYmFy", true, "foobar"},
        {"+/+/", true, "\xFB\xFF\xBF"},
        {"0JDQsdCy", true, "\xD0\x90\xD0\xB1\xD0\xB2"},
        {"Zg", false, ""},         // fill left out
        {"Zg=", false, ""},        // length not a multiple of four
        {"Zh==", false, ""},       // bits under the fill not zero
        {"Zm9=", false, ""},       // the same with one fill character
        {"Z===", false, ""},       // too much fill
        {"Zg==Zg==", false, ""},   // fill inside
        {"Zm 9v", false, ""},      // blank
        {"Zm9v\nYmFy", false, ""}, // line break
        {"Zm9-", false, ""},       // URL alphabet
        {"  Zm9v  ", false, ""},   // blanks around a group, which OpenSSL's decoder skips
        {"=Zg=", false, ""},       // fill first
        {std::string("Zm\0v", 4), false, ""},
    };
    for (const auto& test : kCases)
    {
        SCOPED_TRACE(test.input);
        std::string output = "untouched";
        EXPECT_EQ(base64Decode(test.input, &output), test.valid);
        EXPECT_EQ(output, test.valid ? test.expected : "untouched");
    }
}

} // namespace base
