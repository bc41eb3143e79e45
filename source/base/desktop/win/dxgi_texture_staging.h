#ifndef BASE_DESKTOP_WIN_DXGI_TEXTURE_STAGING_H
#define BASE_DESKTOP_WIN_DXGI_TEXTURE_STAGING_H

#include "base/desktop/win/d3d_device.h"
#include "base/desktop/win/dxgi_texture.h"

namespace base {

// The reader for a desktop image that only the device can read: copies it into a staging
// texture that the CPU maps. The staging texture is kept from frame to frame until the image's
// description changes or an unmap fails.
class DxgiTextureStaging final : public DxgiTexture
{
public:
    explicit DxgiTextureStaging(const D3dDevice& device);
    ~DxgiTextureStaging() override;

protected:
    bool copyFromTexture(win::D3d11Texture2D* texture) override;
    bool doRelease() override;

private:
    bool prepareStage(win::D3d11Texture2D* texture);

    const D3dDevice device_;
    std::shared_ptr<win::D3d11Texture2D> stage_;
    std::shared_ptr<win::DxgiSurface> surface_;
};

} // namespace base

#endif // BASE_DESKTOP_WIN_DXGI_TEXTURE_STAGING_H
