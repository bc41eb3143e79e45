/*
 * Turns a rectangle by swapping and mirroring its edges within the area's size before the turn.
 */
#include "base/desktop/win/rotate_rect.h"

namespace base {

Rect rotateRect(const Rect& rect, const Size& size, int rotation)
{
    const int32_t w = size.width();
    const int32_t h = size.height();
    switch (rotation)
    {
        case 0:
            return rect;
        case 90:
            // In a 100 x 50 area, edges (10, 5, 30, 20) become (30, 10, 45, 30).
            return Rect(h - rect.bottom(), rect.left(), h - rect.top(), rect.right());
        case 180:
            return Rect(w - rect.right(), h - rect.bottom(), w - rect.left(), h - rect.top());
        case 270:
            return Rect(rect.top(), w - rect.right(), rect.bottom(), w - rect.left());
        default:
            return Rect();
    }
}

} // namespace base
