/*
 * Finds the graphics adapters that drive the desktop and builds the Direct3D 11 objects for them.
 * enumDevices walks the adapters of a DXGI factory and, within an adapter, its outputs until one
 * is attached to the desktop; that adapter goes to initialize. There the adapter yields a device
 * and its context, and the device is then queried for its DXGI interface, so the steps cannot be
 * reordered. Failures are logged and reach the caller as false or an empty list.
 */
#include "base/desktop/win/d3d_device.h"

#include "base/logging.h"

namespace base {

using namespace win;

std::string featureLevelName(D3D_FEATURE_LEVEL level)
{
    switch (level)
    {
        case D3D_FEATURE_LEVEL_1_0_CORE:
            return "D3D_FEATURE_LEVEL_1_0_CORE";
        case D3D_FEATURE_LEVEL_9_1:
            return "D3D_FEATURE_LEVEL_9_1";
        case D3D_FEATURE_LEVEL_9_2:
            return "D3D_FEATURE_LEVEL_9_2";
        case D3D_FEATURE_LEVEL_9_3:
            return "D3D_FEATURE_LEVEL_9_3";
        case D3D_FEATURE_LEVEL_10_0:
            return "D3D_FEATURE_LEVEL_10_0";
        case D3D_FEATURE_LEVEL_10_1:
            return "D3D_FEATURE_LEVEL_10_1";
        case D3D_FEATURE_LEVEL_11_0:
            return "D3D_FEATURE_LEVEL_11_0";
        case D3D_FEATURE_LEVEL_11_1:
            return "D3D_FEATURE_LEVEL_11_1";
        case D3D_FEATURE_LEVEL_12_0:
            return "D3D_FEATURE_LEVEL_12_0";
        case D3D_FEATURE_LEVEL_12_1:
            return "D3D_FEATURE_LEVEL_12_1";
    }
    // Reached by a value without an enumerator, since the switch has no default: 0xB200 gives
    // "45568".
    return std::to_string(static_cast<uint32_t>(level));
}

bool D3dDevice::initialize(int index, std::shared_ptr<DxgiAdapter> adapter)
{
    // The parameter is empty after the move, so the check and calls below use the member.
    dxgi_adapter_ = std::move(adapter);
    if (!dxgi_adapter_)
    {
        LOG(WARNING) << "An empty IDXGIAdapter instance has been received";
        return false;
    }

    LOG(INFO) << "Try to create adapter #" << index;
    // Starting from the lowest level, a value the call leaves unset fails the 11.0 check further
    // down.
    D3D_FEATURE_LEVEL feature_level = D3D_FEATURE_LEVEL_1_0_CORE;
    // Direct3D accepts an explicit adapter only with the UNKNOWN driver type. SINGLETHREADED turns
    // off the device's own locking, so callers must not use one device from several threads at
    // once.
    const HRESULT result =
        d3d11CreateDevice(dxgi_adapter_.get(), D3D_DRIVER_TYPE_UNKNOWN,
                          D3D11_CREATE_DEVICE_SINGLETHREADED | D3D11_CREATE_DEVICE_BGRA_SUPPORT,
                          D3D11_SDK_VERSION, &d3d_device_, &feature_level, &context_);
    if (FAILED(result) || !d3d_device_ || !context_)
    {
        LOG(WARNING) << "D3D11CreateDeivce returns error " << comErrorText(result) << " with code "
                     << result;
        return false;
    }

    LOG(INFO) << "Adapter #" << index << " is created";
    DXGI_ADAPTER_DESC desc;
    // The description serves the log alone, so failing to read it does not fail the
    // initialization.
    if (FAILED(dxgi_adapter_->getDesc(&desc)))
    {
        LOG(WARNING) << "Unable to get adapter description";
    }
    else
    {
        LOG(INFO) << "Adapter #" << index << ": '" << desc.description
                  << "' (DirectX feature level: '" << featureLevelName(feature_level) << "')";
    }

    // The enumerators grow with the level, so 10.1 (0xA100) compares below 11.0 (0xB000). The
    // device exists by now, yet it is refused; the members keep what was set.
    if (feature_level < D3D_FEATURE_LEVEL_11_0)
    {
        LOG(WARNING) << "D3D11CreateDevice returns an instance without DirectX 11 support, level "
                     << featureLevelName(feature_level) << ". Following initialization may fail";
        return false;
    }

    const HRESULT query = d3d_device_->queryDxgiDevice(&dxgi_device_);
    if (FAILED(query) || !dxgi_device_)
    {
        LOG(WARNING) << "ID3D11Device is not an implementation of IDXGIDevice, this usually "
                        "means the system does not support DirectX 11. Error "
                     << comErrorText(query) << " with code " << query;
        return false;
    }
    return true;
}

// static
std::vector<D3dDevice> D3dDevice::enumDevices()
{
    std::shared_ptr<DxgiFactory1> factory;
    const HRESULT created = createDxgiFactory1(&factory);
    if (FAILED(created) || !factory)
    {
        LOG(WARNING) << "Cannot create IDXGIFactory1. Error code " << created << " "
                     << comErrorText(created);
        return {};
    }

    std::vector<D3dDevice> devices;
    for (uint32_t i = 0;; ++i)
    {
        std::shared_ptr<DxgiAdapter> adapter;
        const HRESULT result = factory->enumAdapters(i, &adapter);
        if (result == DXGI_ERROR_NOT_FOUND)
        {
            LOG(INFO) << "No more devices";
            return devices;
        }
        if (FAILED(result) || !adapter)
        {
            LOG(WARNING) << "IDXGIFactory1::EnumAdapters returns an unexpected error "
                         << comErrorText(result) << " with code " << result;
            continue;
        }

        bool used = false;
        for (uint32_t j = 0;; ++j)
        {
            std::shared_ptr<DxgiOutput> output;
            const HRESULT output_result = adapter->enumOutputs(j, &output);
            if (output_result == DXGI_ERROR_NOT_FOUND)
                break;
            // A failed enumeration gives up on this adapter's remaining outputs, while an output
            // that is detached or cannot be described is passed over, as a later one may be
            // attached.
            if (FAILED(output_result) || !output)
            {
                LOG(INFO) << "Unable to get outputs for adapter #" << i;
                break;
            }
            DXGI_OUTPUT_DESC desc;
            if (FAILED(output->getDesc(&desc)))
            {
                LOG(INFO) << "Unable to get output " << j << " description for adapter #" << i;
                continue;
            }
            if (!desc.attached_to_desktop)
            {
                LOG(INFO) << "Output " << j << " not attached to desktop for adapter #" << i;
                continue;
            }

            LOG(INFO) << "Try to initialize adapter #" << i;
            D3dDevice device;
            if (!device.initialize(static_cast<int>(i), adapter))
            {
                // The devices collected so far are given up too, so a caller never gets a list
                // that silently lacks an adapter whose initialization failed.
                LOG(WARNING) << "Unable to initialize adapter #" << i;
                return {};
            }
            devices.push_back(std::move(device));
            LOG(INFO) << "Adapter #" << i << " is initialized";
            used = true;
            // One attached output is enough: going on could add a second device for the same
            // adapter.
            break;
        }
        if (!used)
            LOG(INFO) << "Adapter #" << i << " not used";
    }
}

} // namespace base
