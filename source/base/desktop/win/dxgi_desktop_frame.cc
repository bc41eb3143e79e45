/*
 * Wraps already mapped pixels as a Frame; the null argument means no shared memory.
 */
#include "base/desktop/win/dxgi_desktop_frame.h"

namespace base {

DxgiDesktopFrame::DxgiDesktopFrame(uint8_t* bits, int32_t pitch, const Size& size)
    : Frame(size, PixelFormat::ARGB(), bits, nullptr, pitch)
{}

} // namespace base
