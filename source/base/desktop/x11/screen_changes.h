#ifndef BASE_DESKTOP_X11_SCREEN_CHANGES_H
#define BASE_DESKTOP_X11_SCREEN_CHANGES_H

#include "base/desktop/point.h"
#include "base/desktop/rect.h"
#include "base/desktop/size.h"
#include "base/x11/connection.h"

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

namespace base::x11 {

class ShmImage;

// What changes on one area of an X screen (a monitor, or the whole root window), on a connection
// of its own: XDamage gives the changed rectangles, XFixes the pointer shape (a colour shape,
// premultiplied ARGB) and XQueryPointer its position; a change of the screen's size (XRandR)
// ends the area for good. The damage is asked for only after the server reported some, so a
// still screen costs one request per collect (the pointer's position). Used on one thread.
class ScreenChanges
{
public:
    // Null when the display cannot be opened or lacks DAMAGE or XFIXES. An empty
    // |display_name| means $DISPLAY.
    static std::unique_ptr<ScreenChanges> create(const std::string& display_name, const Rect& area);
    ~ScreenChanges();

    Connection* connection() const { return connection_.get(); }
    const Rect& area() const { return area_; }

    // Takes what changed since the last call: damaged parts of the area, the screen's size, the
    // pointer's shape and position. The first call finds the whole area changed and the shape
    // new.
    void collect();
    // Waits up to |timeout| for the server to send something (a change, the pointer).
    void wait(std::chrono::milliseconds timeout);

    // The screen's size changed or the server went away.
    bool lost() const { return lost_; }

    // The changed parts since the last take, in area coordinates.
    std::vector<Rect> takeChangedRects();
    bool hasChangedRects() const { return !changed_.empty(); }

    // Where the pointer's hotspot is, in root-window coordinates.
    const Point& pointer() const { return pointer_; }
    // Whether the pointer moved since the last take.
    bool takePointerMoved();

    // Whether the shape changed since the last take. The shape: width × height pixels of 4
    // bytes (premultiplied ARGB, little-endian) and its hotspot.
    bool takeShapeChanged();
    const std::vector<uint8_t>& shape() const { return shape_; }
    const Size& shapeSize() const { return shape_size_; }
    const Point& shapeHotspot() const { return shape_hotspot_; }

    // True when the screen's pixels read as the system's ARGB: 32 bits, little-endian, red, green
    // and blue at bits 16, 8 and 0.
    static bool hasArgbPixels(Connection* connection);

    ScreenChanges(const ScreenChanges&) = delete;
    ScreenChanges& operator=(const ScreenChanges&) = delete;

private:
    ScreenChanges(std::unique_ptr<Connection> connection, const Rect& area);
    void readPointerShape();

    std::unique_ptr<Connection> connection_;
    const Rect area_;
    XId damage_ = 0;
    XId region_ = 0;
    bool lost_ = false;
    // A damage report came since the last subtraction (the first collect subtracts anyway).
    bool damaged_ = true;
    std::vector<Rect> changed_;
    bool shape_changed_ = false;
    bool shape_pending_ = false;
    std::vector<uint8_t> shape_;
    Size shape_size_;
    Point shape_hotspot_;
    Point pointer_{-1, -1};
    bool pointer_moved_ = false;
};

// Brings |image|, which holds the picture at |origin| as it was, up to the screen of now by
// reading |rects| (image coordinates): one read per rectangle, their bounding box when there are
// many, the whole image when they cover much of it. False when a read is refused.
bool readChangedRects(ShmImage* image, const Point& origin, const std::vector<Rect>& rects);

} // namespace base::x11

#endif // BASE_DESKTOP_X11_SCREEN_CHANGES_H
