#ifndef COMMON_DROP_SOURCE_IMPL_H
#define COMMON_DROP_SOURCE_IMPL_H

#include "base/win/ole_win.h"

#include <atomic>

namespace common {

// The drop source of a remote drag: the drag goes on while the left (or right) button is held,
// drops when it is released, and is cancelled by Escape or by cancel() (the viewer's end of the
// drag). Asked on the drag thread; cancel() may come from any thread.
class DropSourceImpl final : public base::win::IDropSource
{
public:
    // The caller takes over the first reference.
    static DropSourceImpl* create();

    void cancel() { cancelled_ = true; }

    base::win::HRESULT QueryInterface(base::win::IID iid, void** object) override;
    base::win::ULONG AddRef() override;
    base::win::ULONG Release() override;

    base::win::HRESULT QueryContinueDrag(base::win::BOOL escape_pressed,
                                         uint32_t key_state) override;
    base::win::HRESULT GiveFeedback(uint32_t effect) override;

private:
    DropSourceImpl() = default;
    ~DropSourceImpl() override = default;

    std::atomic<uint32_t> ref_count_ = 0;
    std::atomic<bool> cancelled_ = false;
};

} // namespace common

#endif // COMMON_DROP_SOURCE_IMPL_H
