/*
 * Checks the narrow and wide forms of stringPrintf() with ordinary formats, with long output, and
 * with the empty string that stands for both an empty result and a formatting error.
 */
#include "base/strings/string_printf.h"

#include <gtest/gtest.h>

namespace base {

TEST(StringPrintfTest, FormatsNarrowAndWide)
{
    EXPECT_EQ(stringPrintf("%s (%d)", "NAME", 3), "NAME (3)");
    EXPECT_EQ(stringPrintf("%lu.%lu.%lu", 1ul, 22ul, 333ul), "1.22.333");
    EXPECT_EQ(stringPrintf(L"%ls (%d)", L"NAME", 3), L"NAME (3)");
    EXPECT_EQ(stringPrintf(L"%ls", L"\x00E9\x3000"), L"\x00E9\x3000");
}

TEST(StringPrintfTest, LongOutputIsComplete)
{
    const std::string long_text(100000, 'x');
    EXPECT_EQ(stringPrintf("[%s]", long_text.c_str()), "[" + long_text + "]");

    // With its brackets the result has 100002 characters, so the wide buffer has to grow five
    // times, from 256 to 262144.
    const std::wstring long_wide(100000, L'y');
    EXPECT_EQ(stringPrintf(L"[%ls]", long_wide.c_str()), L"[" + long_wide + L"]");
}

TEST(StringPrintfTest, EmptyResultAndErrorsGiveEmptyString)
{
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wformat-zero-length"
    EXPECT_EQ(stringPrintf(""), "");
#pragma GCC diagnostic pop
    EXPECT_EQ(stringPrintf(L""), L"");
    // A wide character that cannot be converted to the narrow locale is an
    // encoding error.
    EXPECT_EQ(stringPrintf("%ls", L"\x00E9"), "");
}

} // namespace base
