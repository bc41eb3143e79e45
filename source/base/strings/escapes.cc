/*
 * Turns backslash escapes back into the bytes they stand for, in one pass from left to right. A
 * decoded escape is skipped whole and its output byte is not examined again; whatever does not
 * form a full escape is copied one character at a time.
 */
#include "base/strings/escapes.h"

namespace base {

namespace {

bool isOctalDigit(char c)
{
    return c >= '0' && c <= '7';
}

} // namespace

int hexDigitValue(char c)
{
    if (c >= '0' && c <= '9')
        return c - '0';
    if (c >= 'a' && c <= 'f')
        return c - 'a' + 10;
    if (c >= 'A' && c <= 'F')
        return c - 'A' + 10;
    return -1;
}

std::string unescapeBackslashes(std::string_view text, BackslashEscapes forms)
{
    std::string result;
    for (size_t i = 0; i < text.size(); ++i)
    {
        // Every escape is a backslash and three characters.
        const bool escape = text[i] == '\\' && i + 3 < text.size();
        if (escape && forms == BackslashEscapes::OCTAL_AND_HEX && text[i + 1] == 'x' &&
            hexDigitValue(text[i + 2]) >= 0 && hexDigitValue(text[i + 3]) >= 0)
        {
            // Both digits passed the test above, so neither value is -1; "\x4a" gives 4 * 16 + 10
            // = 74.
            result.push_back(
                static_cast<char>(hexDigitValue(text[i + 2]) * 16 + hexDigitValue(text[i + 3])));
            i += 3;
        }
        else if (escape && text[i + 1] >= '0' && text[i + 1] <= '3' && isOctalDigit(text[i + 2]) &&
                 isOctalDigit(text[i + 3]))
        {
            // A first digit of at most 3 keeps the value within one byte: "\377" gives 192 + 56 +
            // 7 = 255.
            result.push_back(static_cast<char>((text[i + 1] - '0') * 64 + (text[i + 2] - '0') * 8 +
                                               (text[i + 3] - '0')));
            i += 3;
        }
        else
        {
            result.push_back(text[i]);
        }
    }
    return result;
}

} // namespace base
