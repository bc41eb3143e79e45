#ifndef BASE_DESKTOP_WIN_DXGI_TEXTURE_MAPPING_H
#define BASE_DESKTOP_WIN_DXGI_TEXTURE_MAPPING_H

#include "base/desktop/win/dxgi_texture.h"

namespace base {

// The reader for a duplication whose desktop image lies in system memory: maps it in place.
// The duplication must outlive the reader.
class DxgiTextureMapping final : public DxgiTexture
{
public:
    explicit DxgiTextureMapping(win::DxgiOutputDuplication* duplication);
    ~DxgiTextureMapping() override;

protected:
    bool copyFromTexture(win::D3d11Texture2D* texture) override;
    bool doRelease() override;

private:
    win::DxgiOutputDuplication* const duplication_;
};

} // namespace base

#endif // BASE_DESKTOP_WIN_DXGI_TEXTURE_MAPPING_H
