/*
 * Converts between UTF-8, UTF-16 and wide strings one code point at a time. A decoder reads a code
 * point and moves the position on, an encoder appends one, and the public functions loop until the
 * input is used up. Wide text needs no decoder, as each wchar_t is taken for a code point. The
 * decoders turn malformed input into U+FFFD; the encoders check once more, because wide input can
 * hold surrogates or values past the Unicode range.
 */
#include "base/strings/unicode.h"

#include <cstdint>

namespace base {

namespace {

constexpr char32_t kReplacement = 0xFFFD;
constexpr char32_t kMaxCodePoint = 0x10FFFF;

bool isSurrogate(char32_t c)
{
    return c >= 0xD800 && c <= 0xDFFF;
}

bool isValidCodePoint(char32_t c)
{
    return c <= kMaxCodePoint && !isSurrogate(c);
}

// Decodes one code point at |*pos| and advances past it. A malformed
// sequence yields U+FFFD and advances over its longest valid-looking prefix
// (at least one byte), so decoding resynchronises at the next lead byte.
char32_t decodeUtf8(std::string_view in, size_t* pos)
{
    // Bytes are read as unsigned because char may be signed, and the range tests need 0x80 to
    // 0xFF.
    const auto byte = [&](size_t i) { return static_cast<uint8_t>(in[i]); };
    // |*pos| must be below in.size(); the callers' loops see to that.
    const uint8_t lead = byte(*pos);
    ++*pos;
    if (lead < 0x80)
        return lead;

    int length;
    char32_t value;
    // The allowed range of the second byte rules out overlong forms,
    // surrogates and values above U+10FFFF in one test.
    uint8_t second_min = 0x80;
    uint8_t second_max = 0xBF;
    // C0 and C1 are left out because they could only begin overlong forms of ASCII. They end in
    // the last branch, as do stray continuation bytes and F5 to FF.
    if (lead >= 0xC2 && lead <= 0xDF)
    {
        length = 2;
        value = lead & 0x1F;
    }
    else if (lead >= 0xE0 && lead <= 0xEF)
    {
        length = 3;
        value = lead & 0x0F;
        // After E0 a second byte below A0 would give a value under 0x800; after ED one above 9F
        // would give a surrogate.
        if (lead == 0xE0)
            second_min = 0xA0;
        else if (lead == 0xED)
            second_max = 0x9F;
    }
    else if (lead >= 0xF0 && lead <= 0xF4)
    {
        length = 4;
        value = lead & 0x07;
        // After F0 a second byte below 90 would give a value under 0x10000; after F4 one above 8F
        // would pass 0x10FFFF.
        if (lead == 0xF0)
            second_min = 0x90;
        else if (lead == 0xF4)
            second_max = 0x8F;
    }
    else
    {
        return kReplacement;
    }

    for (int i = 1; i < length; ++i)
    {
        if (*pos >= in.size())
            return kReplacement;
        const uint8_t next = byte(*pos);
        const uint8_t min = (i == 1) ? second_min : 0x80;
        const uint8_t max = (i == 1) ? second_max : 0xBF;
        // The offending byte is not consumed, so the next call decodes it afresh: E2 82 78 gives
        // U+FFFD and then "x".
        if (next < min || next > max)
            return kReplacement;
        // Each continuation byte adds six bits: E2 82 AC goes from 0x2 to 0x82 to 0x20AC.
        value = (value << 6) | (next & 0x3F);
        ++*pos;
    }
    return value;
}

void appendUtf8(char32_t c, std::string* out)
{
    if (!isValidCodePoint(c))
        c = kReplacement;
    if (c < 0x80)
    {
        out->push_back(static_cast<char>(c));
    }
    else if (c < 0x800)
    {
        out->push_back(static_cast<char>(0xC0 | (c >> 6)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    else if (c < 0x10000)
    {
        out->push_back(static_cast<char>(0xE0 | (c >> 12)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
    else
    {
        // U+1F600 splits into 0, 0x1F, 0x18 and 0, which gives F0 9F 98 80.
        out->push_back(static_cast<char>(0xF0 | (c >> 18)));
        out->push_back(static_cast<char>(0x80 | ((c >> 12) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | ((c >> 6) & 0x3F)));
        out->push_back(static_cast<char>(0x80 | (c & 0x3F)));
    }
}

void appendUtf16(char32_t c, std::u16string* out)
{
    if (!isValidCodePoint(c))
        c = kReplacement;
    if (c < 0x10000)
    {
        out->push_back(static_cast<char16_t>(c));
        return;
    }
    // The remaining 20 bits are split into two tens: U+1F600 leaves 0xF600, whose halves 0x3D and
    // 0x200 give D83D DE00.
    c -= 0x10000;
    out->push_back(static_cast<char16_t>(0xD800 + (c >> 10)));
    out->push_back(static_cast<char16_t>(0xDC00 + (c & 0x3FF)));
}

// Decodes one code point at |*pos|; an unpaired surrogate yields U+FFFD.
char32_t decodeUtf16(std::u16string_view in, size_t* pos)
{
    const char16_t unit = in[(*pos)++];
    if (unit < 0xD800 || unit > 0xDFFF)
        return unit;
    // A low surrogate without a high one before it, or a high one at the end of the text.
    if (unit >= 0xDC00 || *pos >= in.size())
        return kReplacement;
    const char16_t low = in[*pos];
    // The second unit is left for the next call, so D800 followed by "b" gives U+FFFD and then
    // "b".
    if (low < 0xDC00 || low > 0xDFFF)
        return kReplacement;
    ++*pos;
    return 0x10000 + ((static_cast<char32_t>(unit) - 0xD800) << 10) + (low - 0xDC00);
}

wchar_t toWideUnit(char32_t c)
{
    return static_cast<wchar_t>(isValidCodePoint(c) ? c : kReplacement);
}

} // namespace

bool utf8ToWide(std::string_view in, std::wstring* out)
{
    // |in| must not view the contents of |*out|, which are gone before the input is read.
    out->clear();
    // Enough for the whole result, as each decoded character uses up at least one byte.
    out->reserve(in.size());
    size_t pos = 0;
    while (pos < in.size())
        out->push_back(toWideUnit(decodeUtf8(in, &pos)));
    return in.empty() || !out->empty();
}

bool wideToUtf8(std::wstring_view in, std::string* out)
{
    out->clear();
    // Only a lower bound: a character outside ASCII takes two to four bytes.
    out->reserve(in.size());
    for (wchar_t c : in)
        appendUtf8(static_cast<char32_t>(c), out);
    return in.empty() || !out->empty();
}

bool utf8ToUtf16(std::string_view in, std::u16string* out)
{
    out->clear();
    out->reserve(in.size());
    size_t pos = 0;
    while (pos < in.size())
        appendUtf16(decodeUtf8(in, &pos), out);
    return in.empty() || !out->empty();
}

bool utf16ToUtf8(std::u16string_view in, std::string* out)
{
    out->clear();
    out->reserve(in.size());
    size_t pos = 0;
    while (pos < in.size())
        appendUtf8(decodeUtf16(in, &pos), out);
    return in.empty() || !out->empty();
}

bool local8BitToWide(std::string_view in, std::wstring* out)
{
    return utf8ToWide(in, out);
}

std::wstring wideFromUtf8(std::string_view in)
{
    std::wstring out;
    // The answer can be dropped, since malformed input is replaced and not reported.
    utf8ToWide(in, &out);
    return out;
}

std::string utf8FromWide(std::wstring_view in)
{
    std::string out;
    wideToUtf8(in, &out);
    return out;
}

std::u16string utf16FromUtf8(std::string_view in)
{
    std::u16string out;
    utf8ToUtf16(in, &out);
    return out;
}

std::string utf8FromUtf16(std::u16string_view in)
{
    std::string out;
    utf16ToUtf8(in, &out);
    return out;
}

// Does not join surrogates: wide D83D DE00 becomes two U+FFFD, not U+1F600.
std::u16string utf16FromWide(std::wstring_view in)
{
    std::u16string out;
    out.reserve(in.size());
    for (wchar_t c : in)
        appendUtf16(static_cast<char32_t>(c), &out);
    return out;
}

std::wstring wideFromUtf16(std::u16string_view in)
{
    std::wstring out;
    out.reserve(in.size());
    size_t pos = 0;
    while (pos < in.size())
        out.push_back(toWideUnit(decodeUtf16(in, &pos)));
    return out;
}

std::wstring wideFromLocal8Bit(std::string_view in)
{
    std::wstring out;
    local8BitToWide(in, &out);
    return out;
}

} // namespace base
