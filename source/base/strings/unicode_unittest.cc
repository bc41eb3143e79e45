/*
 * Checks that valid text survives the trip between each two of the three forms, and that malformed
 * text turns into an exact number of U+FFFD. Inputs outside ASCII are written as escapes, so the
 * results do not depend on the encoding of the source.
 */
#include "base/strings/unicode.h"

#include <gtest/gtest.h>

namespace base {

TEST(UnicodeTest, ValidTextRoundTripsThroughEveryForm)
{
    // Some literals are split because a hex escape takes in every hex digit that follows, such as
    // the "e" after \x9F. The last sample gives its length, 3 + 1 + 6 = 10, as the NUL would
    // otherwise end it.
    const std::string samples[] = {
        "",
        "plain ASCII",
        "Gr\xC3\xBC\xC3\x9F"
        "e",                            // two-byte sequences
        "\xE2\x82\xAC 100",             // three bytes: euro sign
        "\xF0\x9F\x98\x80 smile",       // four bytes: outside the BMP
        "\xEF\xBF\xBF\xF4\x8F\xBF\xBF", // U+FFFF and U+10FFFF
        std::string("nul\0inside", 10),
    };
    for (const std::string& utf8 : samples)
    {
        SCOPED_TRACE(utf8);
        EXPECT_EQ(utf8FromWide(wideFromUtf8(utf8)), utf8);
        EXPECT_EQ(utf8FromUtf16(utf16FromUtf8(utf8)), utf8);
        EXPECT_EQ(wideFromUtf16(utf16FromWide(wideFromUtf8(utf8))), wideFromUtf8(utf8));
    }

    // Wide text holds code points; UTF-16 counts a pair for one outside the BMP.
    EXPECT_EQ(wideFromUtf8("\xF0\x9F\x98\x80"), std::wstring(1, wchar_t(0x1F600)));
    EXPECT_EQ(utf16FromUtf8("\xF0\x9F\x98\x80"), (std::u16string{0xD83D, 0xDE00}));
}

TEST(UnicodeTest, MalformedInputBecomesReplacementCharacters)
{
    // The number of U+FFFD shows where decoding resumes. E2 82 is a valid prefix and gives one; E0
    // 80 AF fails at its second byte, and the two bytes left over add one each, which makes three.
    const struct
    {
        const char* name;
        std::string input;
        std::wstring expected;
    } kCases[] = {
        {"lone continuation",
         "a\x80"
         "b",
         L"a\xFFFD"
         L"b"},
        {"truncated at end", "a\xE2\x82", L"a\xFFFD"},
        {"truncated before ASCII", "\xE2\x82x",
         L"\xFFFD"
         L"x"},
        {"overlong slash", "\xC0\xAF", L"\xFFFD\xFFFD"},
        {"overlong three-byte", "\xE0\x80\xAF", L"\xFFFD\xFFFD\xFFFD"},
        {"encoded surrogate", "\xED\xA0\x80", L"\xFFFD\xFFFD\xFFFD"},
        {"above U+10FFFF", "\xF4\x90\x80\x80", L"\xFFFD\xFFFD\xFFFD\xFFFD"},
        {"invalid lead", "\xFF", L"\xFFFD"},
    };
    for (const auto& test : kCases)
    {
        SCOPED_TRACE(test.name);
        std::wstring out;
        EXPECT_TRUE(utf8ToWide(test.input, &out));
        EXPECT_EQ(out, test.expected);
    }

    // Unpaired surrogates and out-of-range code points cannot be encoded.
    EXPECT_EQ(utf8FromUtf16(std::u16string{u'a', 0xD800, u'b'}),
              "a\xEF\xBF\xBD"
              "b");
    EXPECT_EQ(utf8FromUtf16(std::u16string{0xDC00}), "\xEF\xBF\xBD");
    // 0x110000 is the first value past the Unicode range.
    EXPECT_EQ(utf8FromWide(std::wstring{wchar_t(0x110000)}), "\xEF\xBF\xBD");
    EXPECT_EQ(utf16FromWide(std::wstring{wchar_t(0xD800)}), std::u16string{0xFFFD});

    std::wstring out = L"stale";
    // Empty input counts as success and still clears the old content.
    EXPECT_TRUE(utf8ToWide("", &out));
    EXPECT_TRUE(out.empty());
}

} // namespace base
