#ifndef BASE_BASE64_H
#define BASE_BASE64_H

#include <cstddef>
#include <cstdint>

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

} // namespace base

#endif // BASE_BASE64_H
