/*
 * Table-driven checks of both parsers, comparing the answer and the output value in every row. The
 * output matters on failure too: stringToInt() has to write it even then, while stringToPort() has
 * to leave it alone.
 */
#include "base/strings/string_number_conversions.h"

#include <gtest/gtest.h>

namespace base {

TEST(StringNumberConversionsTest, StringToInt)
{
    // The minimum is spelled -2147483647 - 1 because 2147483648 does not fit an int and the minus
    // sign is not part of the literal.
    const struct
    {
        const char* input;
        int value;
        bool success;
    } kCases[] = {
        {"42", 42, true},
        {"+42", 42, true},
        {"-0", 0, true},
        {"-2147483648", -2147483647 - 1, true},
        {"2147483647", 2147483647, true},
        {"2147483648", 2147483647, false},
        {"-2147483649", -2147483647 - 1, false},
        {"99999999999999999999", 2147483647, false},
        {" 42", 42, false},
        {"\t-7", -7, false},
        {"42a", 42, false},
        {"4 2", 4, false},
        {"42 ", 42, false},
        {"", 0, false},
        {"-", 0, false},
        {"+", 0, false},
        {"abc", 0, false},
        {"--1", 0, false},
    };
    for (const auto& test : kCases)
    {
        // No row expects -1, so a missing write would show.
        int value = -1;
        EXPECT_EQ(stringToInt(test.input, &value), test.success) << '"' << test.input << '"';
        EXPECT_EQ(value, test.value) << '"' << test.input << '"';
    }
}

TEST(StringNumberConversionsTest, StringToPort)
{
    // 4294967376 is 2^32 + 80, which would pass for port 80 if the value wrapped at 32 bits.
    const struct
    {
        const char* input;
        bool success;
        uint16_t value;
    } kCases[] = {
        {"0", true, 0},          {"80", true, 80},    {"65535", true, 65535},
        {"065535", true, 65535}, {"65536", false, 7}, {"4294967376", false, 7},
        {"-1", false, 7},        {"+80", false, 7},   {" 80", false, 7},
        {"80 ", false, 7},       {"8o", false, 7},    {"", false, 7},
    };
    for (const auto& test : kCases)
    {
        // Failing rows expect this 7 back, and no successful row parses to 7.
        uint16_t value = 7;
        EXPECT_EQ(stringToPort(test.input, &value), test.success) << '"' << test.input << '"';
        EXPECT_EQ(value, test.value) << '"' << test.input << '"';
    }
}

} // namespace base
