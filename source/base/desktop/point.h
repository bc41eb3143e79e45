/*
 * A value type of two signed 32-bit coordinates, usable in constant expressions; a
 * default-constructed one is the origin.
 */
#ifndef BASE_DESKTOP_POINT_H
#define BASE_DESKTOP_POINT_H

#include <cstdint>
#include <ostream>

namespace base {

// An integer position in pixels.
class Point
{
public:
    constexpr Point() = default;
    constexpr Point(int32_t x, int32_t y) : x_(x), y_(y) {}

    constexpr int32_t x() const { return x_; }
    constexpr int32_t y() const { return y_; }

    constexpr void set(int32_t x, int32_t y)
    {
        x_ = x;
        y_ = y;
    }
    constexpr void setX(int32_t x) { x_ = x; }
    constexpr void setY(int32_t y) { y_ = y; }

    // Moves in place by plain 32-bit addition: the sums must fit int32_t, as signed overflow is
    // undefined.
    constexpr void translate(int32_t dx, int32_t dy)
    {
        x_ += dx;
        y_ += dy;
    }

    constexpr bool equals(const Point& other) const { return x_ == other.x_ && y_ == other.y_; }
    constexpr bool operator==(const Point& other) const = default;

private:
    int32_t x_ = 0;
    int32_t y_ = 0;
};

// Point(3, -4) prints as "Point(3 -4)".
inline std::ostream& operator<<(std::ostream& out, const Point& point)
{
    return out << "Point(" << point.x() << ' ' << point.y() << ')';
}

} // namespace base

#endif // BASE_DESKTOP_POINT_H
