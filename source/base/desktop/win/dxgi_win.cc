#include "base/desktop/win/dxgi_win.h"

#include "base/desktop/win/dxgi_x11_win.h"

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
        g_backend = std::make_shared<DxgiX11BackendWin>(std::string());
    return g_backend;
}

} // namespace

std::string comErrorText(HRESULT result)
{
    switch (result)
    {
        case S_OK:
            return "The operation completed successfully.";
        case E_FAIL:
            return "Unspecified error";
        case E_NOINTERFACE:
            return "No such interface supported";
        case E_INVALIDARG:
            return "The parameter is incorrect.";
        case E_OUTOFMEMORY:
            return "Not enough memory resources are available to complete this operation.";
        case E_ACCESSDENIED:
            return "Access is denied.";
        case DXGI_ERROR_INVALID_CALL:
            return "The application made a call that is invalid.";
        case DXGI_ERROR_NOT_FOUND:
            return "The object was not found.";
        case DXGI_ERROR_MORE_DATA:
            return "The buffer supplied by the application is not big enough to hold the "
                   "requested data.";
        case DXGI_ERROR_UNSUPPORTED:
            return "The requested functionality is not supported by the device or the driver.";
        case DXGI_ERROR_DEVICE_REMOVED:
            return "The video card has been physically removed from the system, or a driver "
                   "upgrade for the video card has occurred.";
        case DXGI_ERROR_NOT_CURRENTLY_AVAILABLE:
            return "The requested functionality is not currently available.";
        case DXGI_ERROR_ACCESS_LOST:
            return "The desktop duplication interface is invalid, usually because the display "
                   "mode changed.";
        case DXGI_ERROR_WAIT_TIMEOUT:
            return "The time-out interval elapsed before the next desktop frame was available.";
        default:
            break;
    }
    char text[32];
    std::snprintf(text, sizeof(text), "Unknown error 0x%0X", static_cast<uint32_t>(result));
    return text;
}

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
    device->reset();
    context->reset();
    // Only devices on a given adapter are made: the driver type then has to be "unknown".
    if (!adapter || driver_type != D3D_DRIVER_TYPE_UNKNOWN || sdk_version != D3D11_SDK_VERSION)
        return E_INVALIDARG;
    return backend()->createDevice(adapter, flags, device, feature_level, context);
}

} // namespace base::win
