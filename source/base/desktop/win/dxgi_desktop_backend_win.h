#ifndef BASE_DESKTOP_WIN_DXGI_DESKTOP_BACKEND_WIN_H
#define BASE_DESKTOP_WIN_DXGI_DESKTOP_BACKEND_WIN_H

#include "base/desktop/win/dxgi_win.h"

#include <string>

namespace base::win {

// The DXGI stand-in over the session's desktop backend (base/desktop/desktop_backend.h). One
// adapter: the desktop's screen. Its outputs: the backend's monitors in its order, attached to
// the desktop, never rotated (the desktop already shows them upright). A duplication keeps a
// frame source of its monitor and the picture it last gave: acquiring a frame brings that picture
// up to date (FrameSource::updateFrame) and tells what changed as the dirty rectangles (no move
// rectangles), with the source's pointer shape (a colour shape, premultiplied ARGB) and position.
// Copying the desktop image into a staging texture makes the texture show that picture, unless
// the source ended meanwhile. A source that ends (the screen's size changed) is a lost access.
// The desktop image is not in system memory, so mapDesktopSurface is unsupported.
class DxgiDesktopBackendWin : public DxgiBackendWin
{
public:
    // An empty |display_name| means the process's desktop backend (DesktopBackend::forProcess,
    // asked when a factory is made); a named one is that X display's.
    explicit DxgiDesktopBackendWin(std::string display_name);

    HRESULT createFactory(std::shared_ptr<DxgiFactory1>* factory) override;
    HRESULT createDevice(DxgiAdapter* adapter, uint32_t flags, std::shared_ptr<D3d11Device>* device,
                         D3D_FEATURE_LEVEL* feature_level,
                         std::shared_ptr<D3d11DeviceContext>* context) override;

private:
    std::string display_name_;
};

} // namespace base::win

#endif // BASE_DESKTOP_WIN_DXGI_DESKTOP_BACKEND_WIN_H
