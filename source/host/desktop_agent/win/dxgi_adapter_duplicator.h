#ifndef HOST_WIN_DXGI_ADAPTER_DUPLICATOR_H
#define HOST_WIN_DXGI_ADAPTER_DUPLICATOR_H

#include "base/desktop/rect.h"
#include "base/desktop/region.h"
#include "base/desktop/win/d3d_device.h"
#include "host/desktop_agent/win/dxgi_output_duplicator.h"

#include <cstdint>
#include <vector>

namespace host {

// The output duplicators of one graphics adapter, on the adapter's Direct3D device. Owned by
// the duplicator controller; capture thread only.
class DxgiAdapterDuplicator
{
public:
    // One consumer's pending changes, one region per output of the adapter.
    using Context = std::vector<base::Region>;

    enum class InitializeResult : int32_t
    {
        SUCCESS = 0,
        CRITICAL_ERROR = 1,
        NO_OUTPUT = 2
    };

    // Takes |device|; the caller's is left empty.
    explicit DxgiAdapterDuplicator(base::D3dDevice&& device);
    DxgiAdapterDuplicator(DxgiAdapterDuplicator&& other) noexcept;
    DxgiAdapterDuplicator& operator=(DxgiAdapterDuplicator&& other) noexcept;
    ~DxgiAdapterDuplicator();

    // Duplicates every output attached to the desktop.
    InitializeResult doInitialize();

    // Gives |context| one region per output, each starting as the whole output (so a new consumer
    // first copies everything), registered with its output.
    void setup(Context* context);

    // Moves desktopRect() and every output's by -|offset|.
    void translateRect(const base::Point& offset);

    const base::Rect& desktopRect() const { return desktop_rect_; }
    DxgiOutputDuplicator& duplicator(size_t index) { return duplicators_[index]; }
    const DxgiOutputDuplicator& duplicator(size_t index) const { return duplicators_[index]; }
    size_t duplicatorCount() const { return duplicators_.size(); }

private:
    base::D3dDevice device_;
    std::vector<DxgiOutputDuplicator> duplicators_;
    base::Rect desktop_rect_;

    DxgiAdapterDuplicator(const DxgiAdapterDuplicator&) = delete;
    DxgiAdapterDuplicator& operator=(const DxgiAdapterDuplicator&) = delete;
};

} // namespace host

#endif // HOST_WIN_DXGI_ADAPTER_DUPLICATOR_H
