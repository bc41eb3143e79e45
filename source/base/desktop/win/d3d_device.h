#ifndef BASE_DESKTOP_WIN_D3D_DEVICE_H
#define BASE_DESKTOP_WIN_D3D_DEVICE_H

#include "base/desktop/win/dxgi_win.h"

#include <memory>
#include <string>
#include <vector>

namespace base {

// The Direct3D device objects of one graphics adapter: the device, its immediate context, the
// device as a DXGI device and the adapter it runs on. A copy shares the same objects.
class D3dDevice
{
public:
    D3dDevice() = default;
    D3dDevice(const D3dDevice&) = default;
    D3dDevice& operator=(const D3dDevice&) = default;
    D3dDevice(D3dDevice&&) = default;
    D3dDevice& operator=(D3dDevice&&) = default;
    ~D3dDevice() = default;

    // Creates the device objects on |adapter|, the adapter numbered |index| (for the log).
    bool initialize(int index, std::shared_ptr<win::DxgiAdapter> adapter);

    // One initialized device per adapter that drives an output attached to the desktop, in
    // adapter order. Empty when there is none, or when one such adapter cannot be initialized.
    static std::vector<D3dDevice> enumDevices();

    win::D3d11Device* d3dDevice() const { return d3d_device_.get(); }
    win::D3d11DeviceContext* context() const { return context_.get(); }
    win::DxgiDevice* dxgiDevice() const { return dxgi_device_.get(); }
    win::DxgiAdapter* dxgiAdapter() const { return dxgi_adapter_.get(); }

private:
    // Declared in this order so that they are released adapter first, device last.
    std::shared_ptr<win::D3d11Device> d3d_device_;
    std::shared_ptr<win::D3d11DeviceContext> context_;
    std::shared_ptr<win::DxgiDevice> dxgi_device_;
    std::shared_ptr<win::DxgiAdapter> dxgi_adapter_;
};

// The enumerator name of a Direct3D feature level ("D3D_FEATURE_LEVEL_11_0"), or its decimal
// number when it has none.
std::string featureLevelName(win::D3D_FEATURE_LEVEL level);

} // namespace base

#endif // BASE_DESKTOP_WIN_D3D_DEVICE_H
