/*
 * White-space trimming and collapsing, case mapping and line-end conversion, with results built in
 * separate strings. The narrow and wide forms of trimming and of collapsing share one template
 * each and differ only in the predicate they pass, which searches a zero-terminated list. Only
 * toLowerInvariant() uses a locale; the ASCII mappings work by arithmetic on the letters.
 */
#include "base/strings/string_util.h"

#include <locale.h>
#include <wctype.h>

namespace base {

namespace {

// The process locale is "C", whose case tables cover only ASCII; the built-in
// C.UTF-8 locale has the whole of Unicode and depends on no installed data.
locale_t invariantLocale()
{
    // Created on first use and kept for the life of the process. newlocale() gives a null locale
    // on failure, which toLowerInvariant() checks for.
    static const locale_t locale = newlocale(LC_CTYPE_MASK, "C.UTF-8", locale_t(0));
    return locale;
}

template <typename CharT, typename IsWhite>
TrimPositions trimImpl(std::basic_string_view<CharT> in, std::basic_string<CharT>* out,
                       IsWhite is_white)
{
    size_t first = 0;
    while (first < in.size() && is_white(in[first]))
        ++first;
    if (first == in.size())
    {
        out->clear();
        return in.empty() ? TRIM_NONE : TRIM_ALL;
    }
    size_t last = in.size() - 1;
    // Needs no lower bound: in[first] is not white space, so the walk stops there at the latest.
    while (is_white(in[last]))
        --last;
    out->assign(in.substr(first, last - first + 1));
    int result = TRIM_NONE;
    if (first != 0)
        result |= TRIM_LEADING;
    if (last != in.size() - 1)
        result |= TRIM_TRAILING;
    return static_cast<TrimPositions>(result);
}

// A run of white space puts out its one space when it begins and takes it back if a line break
// turns up. |in_whitespace| means that the run has been dealt with, |already_trimmed| that it has
// no space in the result to take back.
template <typename CharT, typename IsWhite>
std::basic_string<CharT> collapseImpl(std::basic_string_view<CharT> in, IsWhite is_white)
{
    std::basic_string<CharT> result;
    result.reserve(in.size());

    // Start as if inside a run that was already trimmed, so leading white
    // space goes.
    bool in_whitespace = true;
    bool already_trimmed = true;

    for (CharT c : in)
    {
        if (is_white(c))
        {
            if (!in_whitespace)
            {
                in_whitespace = true;
                result.push_back(CharT(' '));
            }
            // Also tested for the character that opened the run, so a lone "\n" pushes a space and
            // removes it at once. In "e\r\n" the flag set by "\r" keeps "\n" from removing the "e"
            // as well.
            if (!already_trimmed && (c == CharT('\n') || c == CharT('\r')))
            {
                // A run holding a line break disappears entirely.
                already_trimmed = true;
                result.pop_back();
            }
        }
        else
        {
            in_whitespace = false;
            already_trimmed = false;
            result.push_back(c);
        }
    }

    // A run that reaches the end has left one space, unless it held a line break or began the
    // text; popping then would remove a real character or hit an empty string.
    if (in_whitespace && !already_trimmed)
        result.pop_back();
    return result;
}

} // namespace

bool isUnicodeWhitespace(wchar_t c)
{
    // The 0 that ends the list stops the search, so a NUL character does not count as white space.
    for (const wchar_t* p = kWhitespaceWide; *p; ++p)
    {
        if (*p == c)
            return true;
    }
    return false;
}

bool isAsciiWhitespace(char c)
{
    for (const char* p = kWhitespaceAscii; *p; ++p)
    {
        if (*p == c)
            return true;
    }
    return false;
}

std::wstring toLowerInvariant(std::wstring_view in)
{
    std::wstring out(in);
    locale_t locale = invariantLocale();
    for (wchar_t& c : out)
    {
        // Without the locale only A-Z are mapped. Either way one character replaces one, so the
        // length stays the same.
        if (locale != locale_t(0))
            c = static_cast<wchar_t>(towlower_l(static_cast<wint_t>(c), locale));
        else if (c >= L'A' && c <= L'Z')
            c = c - L'A' + L'a';
    }
    return out;
}

std::string toUpperASCII(std::string_view in)
{
    std::string out(in);
    for (char& c : out)
    {
        // The bytes of multi-byte UTF-8 characters lie outside a-z and pass through unchanged.
        if (c >= 'a' && c <= 'z')
            c = static_cast<char>(c - 'a' + 'A');
    }
    return out;
}

std::string toLowerASCII(std::string_view in)
{
    std::string out(in);
    for (char& c : out)
    {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

TrimPositions trimWhitespace(std::wstring_view in, std::wstring* out)
{
    return trimImpl(in, out, isUnicodeWhitespace);
}

TrimPositions trimWhitespace(std::string_view in, std::string* out)
{
    return trimImpl(in, out, isAsciiWhitespace);
}

std::string collapseWhitespace(std::string_view in)
{
    return collapseImpl(in, isAsciiWhitespace);
}

std::wstring collapseWhitespace(std::wstring_view in)
{
    return collapseImpl(in, isUnicodeWhitespace);
}

std::string replaceLfByCrLf(std::string_view in)
{
    std::string out;
    // Room for one line feed in eight characters; more of them only cost a reallocation.
    out.reserve(in.size() + in.size() / 8);
    for (char c : in)
    {
        if (c == '\n')
            out.push_back('\r');
        out.push_back(c);
    }
    return out;
}

} // namespace base
