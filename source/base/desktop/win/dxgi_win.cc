/*
 * Routes factory and device creation to one process-wide backend. The backend is made on first use
 * unless one was installed, and installing null makes the next call build the default again. A
 * mutex guards only the shared pointer, not the creation calls themselves.
 */
#include "base/desktop/win/dxgi_win.h"

#include "base/desktop/win/dxgi_desktop_backend_win.h"

#include <cstdio>
#include <mutex>

namespace base::win {

namespace {

std::mutex g_backend_lock;
std::shared_ptr<DxgiBackendWin> g_backend;

std::shared_ptr<DxgiBackendWin> backend()
{
    std::lock_guard lock(g_backend_lock);
    if (!g_backend)
        g_backend = std::make_shared<DxgiDesktopBackendWin>(std::string());
    // The returned copy keeps the backend alive during the caller's call, even if another thread
    // replaces it meanwhile.
    return g_backend;
}

} // namespace

void setDxgiBackend(std::shared_ptr<DxgiBackendWin> backend)
{
    std::lock_guard lock(g_backend_lock);
    g_backend = std::move(backend);
}

HRESULT createDxgiFactory1(std::shared_ptr<DxgiFactory1>* factory)
{
    factory->reset();
    return backend()->createFactory(factory);
}

HRESULT d3d11CreateDevice(DxgiAdapter* adapter, uint32_t driver_type, uint32_t flags,
                          uint32_t sdk_version, std::shared_ptr<D3d11Device>* device,
                          D3D_FEATURE_LEVEL* feature_level,
                          std::shared_ptr<D3d11DeviceContext>* context)
{
    // Both outputs are cleared before the arguments are checked, so a rejected call leaves them
    // null.
    device->reset();
    context->reset();
    // Only devices on a given adapter are made: the driver type then has to be "unknown".
    if (!adapter || driver_type != D3D_DRIVER_TYPE_UNKNOWN || sdk_version != D3D11_SDK_VERSION)
        return E_INVALIDARG;
    return backend()->createDevice(adapter, flags, device, feature_level, context);
}

} // namespace base::win
