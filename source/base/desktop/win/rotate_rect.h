#ifndef BASE_DESKTOP_WIN_ROTATE_RECT_H
#define BASE_DESKTOP_WIN_ROTATE_RECT_H

#include "base/desktop/rect.h"
#include "base/desktop/size.h"

namespace base {

// |rect| of an area of |size| as it lies once the area is turned clockwise by |rotation|
// degrees (0, 90, 180 or 270); any other rotation gives the empty rectangle (0, 0, 0, 0).
Rect rotateRect(const Rect& rect, const Size& size, int rotation);

} // namespace base

#endif // BASE_DESKTOP_WIN_ROTATE_RECT_H
