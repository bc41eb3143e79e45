#ifndef BASE_DESKTOP_WIN_DXGI_X11_WIN_H
#define BASE_DESKTOP_WIN_DXGI_X11_WIN_H

#include "base/desktop/win/dxgi_win.h"

#include <string>

namespace base::win {

// The DXGI stand-in over an X server. One adapter: the X screen. Its outputs: the XRandR
// monitors (the whole root window when there are none), attached to the desktop, never rotated
// (the root window already shows the desktop upright). A device reads through its own display
// connection: a staging texture is an MIT-SHM image; copying a duplicated desktop image into it
// reads the screen, after the first copy only the areas that XDamage reported changed since the
// image it holds. A duplication has a connection of its own, on which XDamage gives the dirty
// rectangles (no move rectangles), XFixes the pointer shape (a colour shape, premultiplied ARGB)
// and XQueryPointer its position; a change of the screen's size is a lost access. The desktop
// image is not in system memory, so mapDesktopSurface is unsupported.
class DxgiX11BackendWin : public DxgiBackendWin
{
public:
    // An empty |display_name| means $DISPLAY.
    explicit DxgiX11BackendWin(std::string display_name);

    HRESULT createFactory(std::shared_ptr<DxgiFactory1>* factory) override;
    HRESULT createDevice(DxgiAdapter* adapter, uint32_t flags, std::shared_ptr<D3d11Device>* device,
                         D3D_FEATURE_LEVEL* feature_level,
                         std::shared_ptr<D3d11DeviceContext>* context) override;

private:
    std::string display_name_;
};

} // namespace base::win

#endif // BASE_DESKTOP_WIN_DXGI_X11_WIN_H
