#ifndef BASE_BASE64_H
#define BASE_BASE64_H

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

namespace base {

// Size of the buffer base64Encode() needs for |length| input bytes, the
// terminating zero included.
constexpr size_t base64EncodedBufferSize(size_t length)
{
    return (length + 2) / 3 * 4 + 1;
}

// Encodes |length| bytes of |input| with the standard alphabet and "=" fill
// into |output|, which must hold base64EncodedBufferSize(length) bytes, and
// terminates it with a zero. Answers the number of characters written, the
// zero not counted.
size_t base64Encode(char* output, const uint8_t* input, size_t length);

// Decodes the standard alphabet with "=" fill, strictly: the length is a multiple of four, fill
// only at the end, no other characters (no line breaks or blanks), and the bits the fill leaves
// over are zero, so every byte sequence has exactly one accepted form. False, with |output|
// untouched, for anything else.
bool base64Decode(std::string_view input, std::string* output);

} // namespace base

#endif // BASE_BASE64_H
