#ifndef HOST_WIN_DXGI_FRAME_H
#define HOST_WIN_DXGI_FRAME_H

#include "base/desktop/size.h"
#include "base/memory/local_shared_ptr.h"
#include "host/desktop_agent/win/dxgi_duplicator_controller.h"

#include <cstdint>
#include <memory>
#include <optional>

namespace base {
class SharedFrame;
class SharedMemoryFactory;
} // namespace base

namespace host {

// A reusable capture target of the DXGI capturer: the frame that receives the pixels (in shared
// memory when a factory is given) and the consumer context through which the controller knows
// what this frame has not received yet.
class DxgiFrame
{
public:
    DxgiFrame(base::local_shared_ptr<DxgiDuplicatorController> controller,
              base::SharedMemoryFactory* factory);
    ~DxgiFrame();

    // Makes sure the frame has |size| for monitor |source_id|; a change of either makes a new,
    // zeroed frame. False when no frame can be made.
    bool prepare(const base::Size& size, int64_t source_id);

    base::SharedFrame* frame() const { return frame_.get(); }
    DxgiDuplicatorController::Context* context() { return &context_; }

private:
    base::SharedMemoryFactory* const shared_memory_factory_;
    std::optional<base::Size> last_size_;
    int64_t source_id_ = -1;
    std::unique_ptr<base::SharedFrame> frame_;
    DxgiDuplicatorController::Context context_;

    DxgiFrame(const DxgiFrame&) = delete;
    DxgiFrame& operator=(const DxgiFrame&) = delete;
};

} // namespace host

#endif // HOST_WIN_DXGI_FRAME_H
