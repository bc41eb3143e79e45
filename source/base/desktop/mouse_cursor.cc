/*
 * Builds a cursor around a pixel buffer it takes over, and compares two cursors by value.
 */
#include "base/desktop/mouse_cursor.h"

#include <utility>

namespace base {

MouseCursor::MouseCursor(std::vector<uint8_t>&& image, const Size& size, const Point& hotspot,
                         const Point& dpi)
    : image_(std::move(image)), size_(size), hotspot_(hotspot), dpi_(dpi)
{}

bool MouseCursor::equals(const MouseCursor& other) const
{
    // A mismatch in the small fields spares comparing the pixel bytes.
    return size_ == other.size_ && hotspot_ == other.hotspot_ && dpi_ == other.dpi_ &&
           image_ == other.image_;
}

} // namespace base
