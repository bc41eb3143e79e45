#ifndef BASE_DESKTOP_WIN_DXGI_TEXTURE_H
#define BASE_DESKTOP_WIN_DXGI_TEXTURE_H

#include "base/desktop/size.h"
#include "base/desktop/win/dxgi_win.h"

#include <memory>

namespace base {

class Frame;

// Makes the duplicated desktop image of one captured frame readable by the CPU. Per frame:
// copyFrom, then read through asDesktopFrame (or bits and pitch), then release.
class DxgiTexture
{
public:
    virtual ~DxgiTexture();

    // Takes the desktop image of one frame; false (logged) when it is not a B8G8R8A8 texture or
    // cannot be made readable.
    bool copyFrom(win::DxgiResource* resource);

    const Size& desktopSize() const { return desktop_size_; }
    uint8_t* bits() const { return rect_.bits; }
    int32_t pitch() const { return rect_.pitch; }

    // The frame over the readable pixels, made on first use after a copy and kept until
    // release(). Only valid after a successful copyFrom.
    const Frame& asDesktopFrame();

    // Drops the frame, then gives back what the copy took. The caller releases the duplicated
    // frame only when this succeeded.
    bool release();

    DxgiTexture(const DxgiTexture&) = delete;
    DxgiTexture& operator=(const DxgiTexture&) = delete;

protected:
    DxgiTexture();

    win::DXGI_MAPPED_RECT* rect() { return &rect_; }

    virtual bool copyFromTexture(win::D3d11Texture2D* texture) = 0;
    virtual bool doRelease() = 0;

private:
    win::DXGI_MAPPED_RECT rect_;
    Size desktop_size_;
    std::unique_ptr<Frame> frame_;
};

} // namespace base

#endif // BASE_DESKTOP_WIN_DXGI_TEXTURE_H
