#ifndef BASE_DESKTOP_FRAME_DIB_H
#define BASE_DESKTOP_FRAME_DIB_H

#include "base/desktop/frame.h"
#include "base/desktop/win/dib_section_win.h"

#include <memory>

namespace base {

class SharedMemoryFactory;

// The drawing-surface frame of the screen capturer: a device-independent bitmap of any pixel
// format, optionally inside a shared-memory block so that another process maps the pixels.
class FrameDib final : public Frame
{
public:
    ~FrameDib() override;

    // |factory| may be null for process-local pixels. Null when the size is refused, the factory
    // yields no block or the bitmap cannot be made.
    static std::unique_ptr<FrameDib> create(const Size& size, const PixelFormat& format,
                                            SharedMemoryFactory* factory);

    // The bitmap that a capturer draws the screen into.
    win::DibSectionWin* bitmap() const { return bitmap_.get(); }

private:
    FrameDib(const Size& size, const PixelFormat& format,
             std::unique_ptr<win::DibSectionWin> bitmap,
             std::unique_ptr<SharedMemoryBase> shared_memory);

    std::unique_ptr<win::DibSectionWin> bitmap_;
    std::unique_ptr<SharedMemoryBase> owned_shared_memory_;
};

} // namespace base

#endif // BASE_DESKTOP_FRAME_DIB_H
