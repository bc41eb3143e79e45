/*
 * Pins down the white-space rules, case mapping and line-end conversion with literal pairs of
 * input and output. Text outside ASCII is spelled in escapes, as code points in wide strings and
 * as UTF-8 bytes in narrow ones, which shows where the two forms behave differently.
 */
#include "base/strings/string_util.h"

#include <gtest/gtest.h>

namespace base {

TEST(StringUtilTest, TrimWhitespaceReportsWhichEndsWereCut)
{
    const struct
    {
        std::wstring input;
        std::wstring expected;
        TrimPositions positions;
    } kCases[] = {
        {L"", L"", TRIM_NONE},
        {L"word", L"word", TRIM_NONE},
        {L"  word", L"word", TRIM_LEADING},
        {L"word\t\n", L"word", TRIM_TRAILING},
        {L" two words ", L"two words", TRIM_ALL},
        {L" \t \t", L"", TRIM_ALL},
        {L"\x3000\x00A0x\x2029", L"x", TRIM_ALL}, // ideographic space, no-break space
        {L"\x200Bx", L"\x200Bx", TRIM_NONE},      // zero-width space is not white space
    };
    for (const auto& test : kCases)
    {
        // Old content has to go even when the result is empty.
        std::wstring out = L"stale";
        EXPECT_EQ(trimWhitespace(test.input, &out), test.positions);
        EXPECT_EQ(out, test.expected);
    }

    // Narrow text knows only the ASCII members.
    std::string narrow;
    // C2 A0 is the no-break space in UTF-8. Neither byte is in the ASCII list, so the pair stays
    // and shields the space behind it; only the space at the end is cut.
    EXPECT_EQ(trimWhitespace(std::string_view("\xC2\xA0 x "), &narrow), TRIM_TRAILING);
    EXPECT_EQ(narrow, "\xC2\xA0 x");
}

TEST(StringUtilTest, CollapseWhitespace)
{
    // In "a \n" the blank puts out a space and the line feed takes it back; a second removal at
    // the end of the text would lose the "a".
    const struct
    {
        const char* input;
        const char* expected;
    } kCases[] = {
        {"", ""},
        {"nowhitespace", "nowhitespace"},
        {"  leading and trailing  ", "leading and trailing"},
        {"many   \t  spaces", "many spaces"},
        {"line\nbreak", "linebreak"},
        {"line  \r\n  break", "linebreak"},
        {"The system cannot find the file.\r\n", "The system cannot find the file."},
        {"\n\n", ""},
        {"a \n", "a"},
    };
    for (const auto& test : kCases)
    {
        EXPECT_EQ(collapseWhitespace(std::string_view(test.input)), test.expected)
            << '"' << test.input << '"';
    }

    // Only a line feed or carriage return makes a run disappear.
    EXPECT_EQ(collapseWhitespace(std::wstring_view(L"\x3000"
                                                   L"a\x2003\x2003"
                                                   L"b\x2028"
                                                   L"c\n"
                                                   L"d ")),
              L"a b cd");
}

TEST(StringUtilTest, CaseMapping)
{
    EXPECT_EQ(toLowerInvariant(L"CHANNEL_ID"), L"channel_id");
    EXPECT_EQ(toLowerInvariant(L"\x00C9T\x00C9 \x03A3\x0130"), L"\x00E9t\x00E9 \x03C3i");
    EXPECT_EQ(toUpperASCII("mixed Case \xC3\xA9"), "MIXED CASE \xC3\xA9");
    EXPECT_EQ(toLowerASCII("MIXED Case \xC3\x89"), "mixed case \xC3\x89");
}

TEST(StringUtilTest, ReplaceLfByCrLf)
{
    EXPECT_EQ(replaceLfByCrLf("a\nb\n"), "a\r\nb\r\n");
    // The character before the line feed is not looked at, so an existing "\r" ends up doubled.
    EXPECT_EQ(replaceLfByCrLf("a\r\nb"), "a\r\r\nb");
    EXPECT_EQ(replaceLfByCrLf(""), "");
}

} // namespace base
