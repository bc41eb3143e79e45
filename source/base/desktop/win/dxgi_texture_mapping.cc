/*
 * Reads the desktop image by mapping the duplication's own surface, with no texture created and no
 * pixels copied. The copy step stores the mapping in the base class's rectangle, and the release
 * step unmaps it. An unmap failure is passed to the caller, because the mapping belongs to the
 * duplicated frame itself.
 */
#include "base/desktop/win/dxgi_texture_mapping.h"

#include "base/logging.h"

namespace base {

using namespace win;

DxgiTextureMapping::DxgiTextureMapping(DxgiOutputDuplication* duplication)
    : duplication_(duplication)
{}

DxgiTextureMapping::~DxgiTextureMapping() = default;

bool DxgiTextureMapping::copyFromTexture(D3d11Texture2D* /* texture */)
{
    *rect() = DXGI_MAPPED_RECT();
    // The rectangle is cleared before the call and again on failure, so bits() is null after a
    // failed map.
    const HRESULT result = duplication_->mapDesktopSurface(rect());
    if (FAILED(result))
    {
        *rect() = DXGI_MAPPED_RECT();
        LOG(ERROR) << "Failed to map the IDXGIOutputDuplication to a bitmap, error "
                   << comErrorText(result) << ", code " << result;
        return false;
    }
    return true;
}

bool DxgiTextureMapping::doRelease()
{
    const HRESULT result = duplication_->unMapDesktopSurface();
    if (FAILED(result))
    {
        LOG(ERROR) << "Failed to unmap the IDXGIOutputDuplication, error " << comErrorText(result)
                   << ", code " << result;
        return false;
    }
    return true;
}

} // namespace base
