/*
 * Builds frames that borrow another frame's pixel pointer, stride and shared-memory block, and
 * keep that frame alive through a counted reference.
 */
#include "base/desktop/shared_frame.h"

#include <utility>

namespace base {

SharedFrame::SharedFrame(const Underlying& frame)
    : Frame(frame->size(), frame->format(), frame->frameData(), frame->sharedMemory(),
            frame->stride()),
      core_frame_(frame)
{
    copyFrameInfoFrom(*core_frame_);
}

SharedFrame::~SharedFrame() = default;

// static
std::unique_ptr<SharedFrame> SharedFrame::create(std::unique_ptr<Frame> frame)
{
    if (!frame)
        return nullptr;
    return std::make_unique<SharedFrame>(Underlying(frame.release()));
}

std::unique_ptr<SharedFrame> SharedFrame::share()
{
    auto view = std::make_unique<SharedFrame>(core_frame_);
    // The constructor has copied the underlying frame's info; this puts the current view's in its
    // place, as the two may differ by now.
    view->copyFrameInfoFrom(*this);
    return view;
}

} // namespace base
