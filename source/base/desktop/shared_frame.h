#ifndef BASE_DESKTOP_SHARED_FRAME_H
#define BASE_DESKTOP_SHARED_FRAME_H

#include "base/desktop/frame.h"
#include "base/memory/local_shared_ptr.h"

#include <memory>

namespace base {

// A view of another frame's pixels that holds one counted reference to that frame; the frame
// dies with its last view. The count is not atomic: every view of one frame lives on one
// thread. A view reports the underlying frame's shared-memory block without owning it.
class SharedFrame final : public Frame
{
public:
    using Underlying = local_shared_ptr<Frame>;

    explicit SharedFrame(const Underlying& frame);
    ~SharedFrame() override;

    // Null when |frame| is null.
    static std::unique_ptr<SharedFrame> create(std::unique_ptr<Frame> frame);

    // A further view of the same frame carrying this view's updated region, position and
    // capturer type.
    std::unique_ptr<SharedFrame> share();

    // True when another view holds the underlying frame as well.
    bool isShared() const { return core_frame_.use_count() > 1; }

    Frame* underlyingFrame() const { return core_frame_.get(); }

private:
    Underlying core_frame_;
};

} // namespace base

#endif // BASE_DESKTOP_SHARED_FRAME_H
