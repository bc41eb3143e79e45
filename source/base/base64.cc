#include "base/base64.h"

#include <openssl/evp.h>

#include <algorithm>

namespace base {

namespace {

constexpr std::string_view kAlphabet =
    "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
constexpr char kFill = '=';
// The library counts in int: input goes to it in pieces of whole groups below that.
constexpr size_t kEncodeChunk = size_t{3} << 24;
constexpr size_t kDecodeChunk = size_t{4} << 24;

} // namespace

size_t base64Encode(char* output, const uint8_t* input, size_t length)
{
    size_t written = 0;
    for (size_t done = 0; done < length; done += kEncodeChunk)
    {
        const size_t piece = std::min(kEncodeChunk, length - done);
        written +=
            static_cast<size_t>(EVP_EncodeBlock(reinterpret_cast<unsigned char*>(output) + written,
                                                input + done, static_cast<int>(piece)));
    }
    output[written] = '\0';
    return written;
}

bool base64Decode(std::string_view input, std::string* output)
{
    // The library skips blanks around the text, takes fill anywhere and leaves the bits under the
    // fill unchecked: the strict form is checked here, the decoding left to it.
    if (input.size() % 4 != 0)
        return false;
    const size_t fill = input.size() - (input.find_last_not_of(kFill) + 1);
    if (fill > 2 || input.find_first_not_of(kAlphabet) < input.size() - fill)
        return false;
    if (input.empty())
    {
        output->clear();
        return true;
    }

    std::string decoded(input.size() / 4 * 3, '\0');
    // The last group goes alone, its fill read as zero bits.
    const size_t body = input.size() - 4;
    size_t written = 0;
    for (size_t done = 0; done < body; done += kDecodeChunk)
    {
        const size_t piece = std::min(kDecodeChunk, body - done);
        const int got = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()) + written,
                                        reinterpret_cast<const unsigned char*>(input.data()) + done,
                                        static_cast<int>(piece));
        if (got < 0)
            return false;
        written += static_cast<size_t>(got);
    }
    char last[4];
    std::copy_n(input.data() + body, 4, last);
    std::fill(last + 4 - fill, last + 4, kAlphabet[0]);
    if (EVP_DecodeBlock(reinterpret_cast<unsigned char*>(decoded.data()) + written,
                        reinterpret_cast<const unsigned char*>(last), 4) != 3)
        return false;
    // Every byte sequence has one accepted form: the bits under the fill are zero.
    if (std::any_of(decoded.end() - static_cast<ptrdiff_t>(fill), decoded.end(),
                    [](char byte) { return byte != 0; }))
        return false;
    decoded.resize(decoded.size() - fill);
    *output = std::move(decoded);
    return true;
}

} // namespace base
