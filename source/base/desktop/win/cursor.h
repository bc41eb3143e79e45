#ifndef BASE_DESKTOP_WIN_CURSOR_H
#define BASE_DESKTOP_WIN_CURSOR_H

#include "base/desktop/mouse_cursor.h"
#include "base/desktop/win/dxgi_win.h"
#include "base/desktop/win/gdi_cursor_win.h"

#include <memory>
#include <vector>

namespace base {

// The pointer as the DXGI capturer sees it: the last pointer shape of the duplication (filled by
// the output duplicator), where and whether the pointer shows, and the shape converted into a
// MouseCursor.
class DxgiCursor
{
public:
    DxgiCursor();
    ~DxgiCursor();

    win::DXGI_OUTDUPL_POINTER_SHAPE_INFO* pointerShapeInfo() { return &pointer_shape_info_; }
    std::vector<uint8_t>* pointerShape() { return &pointer_shape_; }

    // Top-left of the pointer in the captured frame, and on the desktop.
    const Point& position() const { return position_; }
    void setPosition(const Point& position) { position_ = position; }
    const Point& nativePosition() const { return native_position_; }
    void setNativePosition(const Point& position) { native_position_ = position; }
    bool isVisible() const { return visible_; }
    void setVisible(bool visible) { visible_ = visible; }

    // The shape received since the last call as a cursor owned by this object, or null when no
    // shape arrived or the shape is not monochrome or colour. The shape bytes are used up.
    MouseCursor* mouseCursor();

    DxgiCursor(const DxgiCursor&) = delete;
    DxgiCursor& operator=(const DxgiCursor&) = delete;

private:
    win::DXGI_OUTDUPL_POINTER_SHAPE_INFO pointer_shape_info_;
    std::vector<uint8_t> pointer_shape_;
    Point position_;
    Point native_position_;
    bool visible_ = false;
    std::unique_ptr<MouseCursor> mouse_cursor_;
};

// The image of a cursor handle: premultiplied ARGB; monochrome cursors converted (pixels that
// invert the screen show black with a white outline); 96 × 96 dots per inch. Null (logged) when
// the cursor's bitmaps cannot be read.
std::unique_ptr<MouseCursor> mouseCursorFromHCursor(win::HDC dc, win::HCURSOR cursor);

} // namespace base

#endif // BASE_DESKTOP_WIN_CURSOR_H
