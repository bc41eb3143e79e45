/*
 * Checks a captured image and hands its texture to a subclass, which fills the mapped rectangle
 * through rect(). The frame is built lazily from that rectangle and the stored size, so a
 * successful copy must come first. Releasing drops the frame before the subclass unmaps the pixels
 * under it.
 */
#include "base/desktop/win/dxgi_texture.h"

#include "base/desktop/win/dxgi_desktop_frame.h"
#include "base/logging.h"

namespace base {

using namespace win;

DxgiTexture::DxgiTexture() = default;

DxgiTexture::~DxgiTexture() = default;

bool DxgiTexture::copyFrom(DxgiResource* resource)
{
    std::shared_ptr<D3d11Texture2D> texture;
    const HRESULT result = resource->queryTexture(&texture);
    if (FAILED(result) || !texture)
    {
        LOG(ERROR) << "Failed to convert IDXGIResource to ID3D11Texture2D, error "
                   << comErrorText(result) << ", code " << result;
        return false;
    }

    D3D11_TEXTURE2D_DESC desc;
    texture->getDesc(&desc);
    // The frame is built as ARGB with 4 bytes a pixel, so a format such as R16G16B16A16_FLOAT,
    // with 8 bytes, would be misread.
    if (desc.format != DXGI_FORMAT_B8G8R8A8_UNORM)
    {
        LOG(ERROR) << "Unsupported texture format: " << static_cast<uint32_t>(desc.format);
        return false;
    }

    desktop_size_.set(static_cast<int32_t>(desc.width), static_cast<int32_t>(desc.height));
    return copyFromTexture(texture.get());
}

const Frame& DxgiTexture::asDesktopFrame()
{
    if (!frame_)
        frame_ = std::make_unique<DxgiDesktopFrame>(rect_.bits, rect_.pitch, desktop_size_);
    return *frame_;
}

bool DxgiTexture::release()
{
    frame_.reset();
    return doRelease();
}

} // namespace base
