/*
 * Copies the captured texture into a CPU-readable staging texture and maps that through its
 * surface. Each copy first passes through prepareStage, which reuses or replaces the stage; the
 * release step unmaps the surface but keeps both objects for the next frame. Stage and surface are
 * set and dropped together, so a stage that exists has its surface too.
 */
#include "base/desktop/win/dxgi_texture_staging.h"

#include "base/logging.h"

namespace base {

using namespace win;

DxgiTextureStaging::DxgiTextureStaging(const D3dDevice& device) : device_(device) {}

DxgiTextureStaging::~DxgiTextureStaging() = default;

bool DxgiTextureStaging::prepareStage(D3d11Texture2D* texture)
{
    D3D11_TEXTURE2D_DESC desc;
    texture->getDesc(&desc);
    // Width, height and format stay those of the source, as copyResource needs. The rest is
    // overwritten because a staging texture cannot have bind flags and must allow CPU reads to be
    // mapped.
    desc.mip_levels = 1;
    desc.array_size = 1;
    desc.sample_count = 1;
    desc.sample_quality = 0;
    desc.usage = D3D11_USAGE_STAGING;
    desc.bind_flags = 0;
    desc.cpu_access_flags = D3D11_CPU_ACCESS_READ;
    desc.misc_flags = 0;

    if (stage_)
    {
        D3D11_TEXTURE2D_DESC current;
        stage_->getDesc(&current);
        if (current == desc)
            return true;
        stage_.reset();
        surface_.reset();
    }

    HRESULT result = device_.d3dDevice()->createTexture2D(desc, &stage_);
    if (FAILED(result) || !stage_)
    {
        stage_.reset();
        LOG(ERROR) << "Failed to create a new ID3D11Texture2D as stage, error "
                   << comErrorText(result) << ", code " << result;
        return false;
    }
    result = stage_->querySurface(&surface_);
    if (FAILED(result) || !surface_)
    {
        stage_.reset();
        surface_.reset();
        LOG(ERROR) << "Failed to convert ID3D11Texture2D to IDXGISurface, error "
                   << comErrorText(result) << ", code " << result;
        return false;
    }
    return true;
}

bool DxgiTextureStaging::copyFromTexture(D3d11Texture2D* texture)
{
    if (!prepareStage(texture))
        return false;
    device_.context()->copyResource(stage_.get(), texture);

    *rect() = DXGI_MAPPED_RECT();
    const HRESULT result = surface_->map(rect(), DXGI_MAP_READ);
    if (FAILED(result))
    {
        *rect() = DXGI_MAPPED_RECT();
        LOG(ERROR) << "Failed to map the IDXGISurface to a bitmap, error " << comErrorText(result)
                   << ", code " << result;
        return false;
    }
    return true;
}

bool DxgiTextureStaging::doRelease()
{
    if (surface_ && FAILED(surface_->unmap()))
    {
        // The next copy makes a new stage.
        stage_.reset();
        surface_.reset();
    }
    // A failed unmap still counts as released: only the private stage was mapped, not the
    // duplicated frame.
    return true;
}

} // namespace base
