#ifndef BASE_DESKTOP_WIN_DXGI_DESKTOP_FRAME_H
#define BASE_DESKTOP_WIN_DXGI_DESKTOP_FRAME_H

#include "base/desktop/frame.h"

namespace base {

// A frame over the mapped bits of a duplicated desktop image: ARGB, the mapping's row pitch as
// its stride. It owns neither the pixels nor shared memory and is valid only until its texture
// is released.
class DxgiDesktopFrame final : public Frame
{
public:
    DxgiDesktopFrame(uint8_t* bits, int32_t pitch, const Size& size);
    ~DxgiDesktopFrame() override = default;
};

} // namespace base

#endif // BASE_DESKTOP_WIN_DXGI_DESKTOP_FRAME_H
