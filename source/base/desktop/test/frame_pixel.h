#ifndef BASE_DESKTOP_TEST_FRAME_PIXEL_H
#define BASE_DESKTOP_TEST_FRAME_PIXEL_H

#include "base/desktop/frame.h"
#include "base/desktop/point.h"

#include <cstdint>
#include <cstring>

namespace base::test {

// The 32-bit pixel at (|x|, |y|) of |frame|, alpha byte included.
inline uint32_t pixelAt(const Frame& frame, int x, int y)
{
    uint32_t pixel = 0;
    std::memcpy(&pixel, frame.frameDataAtPos(Point(x, y)), sizeof(pixel));
    return pixel;
}

} // namespace base::test

#endif // BASE_DESKTOP_TEST_FRAME_PIXEL_H
