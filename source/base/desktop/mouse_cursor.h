/*
 * Holds a cursor picture as a value: the pixel bytes together with the size, hot spot and dpi
 * needed to interpret them. The constructor checks nothing, so its caller must supply width ×
 * height × 4 bytes.
 */
#ifndef BASE_DESKTOP_MOUSE_CURSOR_H
#define BASE_DESKTOP_MOUSE_CURSOR_H

#include "base/desktop/point.h"
#include "base/desktop/size.h"

#include <cstdint>
#include <vector>

namespace base {

// A cursor image: width × height pixels of 4 bytes (ARGB, rows top-down, no padding), the hot
// spot and the dots per inch of the image.
class MouseCursor
{
public:
    static constexpr int32_t kDefaultDpi = 96;

    MouseCursor(std::vector<uint8_t>&& image, const Size& size, const Point& hotspot,
                const Point& dpi = Point(kDefaultDpi, kDefaultDpi));

    MouseCursor(const MouseCursor&) = default;
    MouseCursor& operator=(const MouseCursor&) = default;
    MouseCursor(MouseCursor&&) = default;
    MouseCursor& operator=(MouseCursor&&) = default;

    const std::vector<uint8_t>& constImage() const { return image_; }
    // Writable in place, but size_ does not follow a resize of the vector: the length must stay
    // stride() * height().
    std::vector<uint8_t>& image() { return image_; }

    const Size& size() const { return size_; }
    int32_t width() const { return size_.width(); }
    int32_t height() const { return size_.height(); }
    // In bytes, not pixels: a cursor 32 pixels wide has a stride of 128.
    int32_t stride() const { return size_.width() * 4; }

    const Point& hotSpot() const { return hotspot_; }
    int32_t hotSpotX() const { return hotspot_.x(); }
    int32_t hotSpotY() const { return hotspot_.y(); }

    const Point& constDpi() const { return dpi_; }
    Point& dpi() { return dpi_; }

    bool equals(const MouseCursor& other) const;

private:
    std::vector<uint8_t> image_;
    Size size_;
    Point hotspot_;
    Point dpi_;
};

} // namespace base

#endif // BASE_DESKTOP_MOUSE_CURSOR_H
