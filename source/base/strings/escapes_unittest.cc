#include "base/strings/escapes.h"

#include <gtest/gtest.h>

namespace base {

TEST(EscapesTest, HexDigitValue)
{
    const struct
    {
        char c;
        int expected;
    } kCases[] = {
        {'0', 0},  {'9', 9},  {'a', 10}, {'f', 15}, {'A', 10}, {'F', 15},  {'g', -1},
        {'G', -1}, {'/', -1}, {':', -1}, {'@', -1}, {'`', -1}, {'\0', -1},
    };
    for (const auto& test : kCases)
        EXPECT_EQ(hexDigitValue(test.c), test.expected) << "'" << test.c << "'";
}

TEST(EscapesTest, UnescapeBackslashes)
{
    using enum BackslashEscapes;
    const struct
    {
        std::string_view text;
        BackslashEscapes forms;
        std::string expected;
    } kCases[] = {
        {"/mnt/plain", OCTAL, "/mnt/plain"},
        {"/mnt/my\\040disk", OCTAL, "/mnt/my disk"},
        {"\\011\\012\\134", OCTAL, "\t\n\\"},
        {"a\\377", OCTAL, "a\xFF"},
        // Four characters at the least, the first octal digit 0-3, octal digits only.
        {"a\\04", OCTAL, "a\\04"},
        {"\\040", OCTAL, " "},
        {"a\\400", OCTAL, "a\\400"},
        {"a\\080", OCTAL, "a\\080"},
        {"a\\0401", OCTAL, "a 1"},
        // Hex only when asked for, in either case.
        {"x\\x20y", OCTAL, "x\\x20y"},
        {"x\\x20y", OCTAL_AND_HEX, "x y"},
        {"x\\x4a\\x4A", OCTAL_AND_HEX, "xJJ"},
        {"x\\x2gy", OCTAL_AND_HEX, "x\\x2gy"},
        {"x\\040\\x2F", OCTAL_AND_HEX, "x /"},
        // An escaped backslash is not the start of another escape.
        {"\\134040x", OCTAL, "\\040x"},
        {"", OCTAL_AND_HEX, ""},
    };
    for (const auto& test : kCases)
    {
        EXPECT_EQ(unescapeBackslashes(test.text, test.forms), test.expected)
            << "\"" << test.text << "\"";
    }
}

} // namespace base
