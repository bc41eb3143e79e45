/*
 * Represents a rectangle by its four edges and derives position, size and emptiness from them.
 * Construction stores the edges as given, without ordering them, so an inverted rectangle can
 * exist and counts as empty. Intersection and union work in place and handle empty rectangles
 * apart, since their edges would otherwise distort the result.
 */
#ifndef BASE_DESKTOP_RECT_H
#define BASE_DESKTOP_RECT_H

#include "base/desktop/point.h"
#include "base/desktop/size.h"

#include <algorithm>
#include <cstdint>
#include <ostream>

namespace base {

// An integer rectangle given by its edges; right and bottom are exclusive.
// It is empty unless left < right and top < bottom.
class Rect
{
public:
    constexpr Rect() = default;
    constexpr Rect(int32_t left, int32_t top, int32_t right, int32_t bottom)
        : left_(left), top_(top), right_(right), bottom_(bottom)
    {}

    static constexpr Rect makeXYWH(int32_t x, int32_t y, int32_t width, int32_t height)
    {
        // The sums must fit int32_t. Example: x -4 and width 4 give left -4 and right 0.
        return Rect(x, y, x + width, y + height);
    }
    static constexpr Rect makeWH(int32_t width, int32_t height)
    {
        return Rect(0, 0, width, height);
    }
    static constexpr Rect makeSize(const Size& size) { return makeWH(size.width(), size.height()); }
    static constexpr Rect makeLTRB(int32_t left, int32_t top, int32_t right, int32_t bottom)
    {
        return Rect(left, top, right, bottom);
    }

    constexpr int32_t left() const { return left_; }
    constexpr int32_t top() const { return top_; }
    constexpr int32_t right() const { return right_; }
    constexpr int32_t bottom() const { return bottom_; }
    constexpr int32_t x() const { return left_; }
    constexpr int32_t y() const { return top_; }
    // Negative when the edges are inverted, so check isEmpty() before using it as a count.
    constexpr int32_t width() const { return right_ - left_; }
    constexpr int32_t height() const { return bottom_ - top_; }
    constexpr Point topLeft() const { return Point(left_, top_); }
    constexpr Size size() const { return Size(width(), height()); }

    constexpr bool isEmpty() const { return left_ >= right_ || top_ >= bottom_; }

    // Compares edges, not covered area: two empty rectangles with different edges are not equal.
    constexpr bool equals(const Rect& other) const
    {
        return left_ == other.left_ && top_ == other.top_ && right_ == other.right_ &&
               bottom_ == other.bottom_;
    }
    constexpr bool operator==(const Rect& other) const = default;

    constexpr bool contains(int32_t x, int32_t y) const
    {
        // With exclusive right and bottom edges, a 4 x 3 rectangle at the origin contains (3, 2)
        // but not (4, 2).
        return x >= left_ && x < right_ && y >= top_ && y < bottom_;
    }
    constexpr bool containsRect(const Rect& rect) const
    {
        // Looks at edges only, with no test for emptiness: Rect() is not contained in a rectangle
        // that starts at (10, 10).
        return rect.left_ >= left_ && rect.right_ <= right_ && rect.top_ >= top_ &&
               rect.bottom_ <= bottom_;
    }

    constexpr void translate(int32_t dx, int32_t dy)
    {
        left_ += dx;
        top_ += dy;
        right_ += dx;
        bottom_ += dy;
    }
    constexpr Rect translated(int32_t dx, int32_t dy) const
    {
        Rect result(*this);
        result.translate(dx, dy);
        return result;
    }

    // Becomes the intersection; an empty result is all zeros.
    constexpr void intersectWith(const Rect& other)
    {
        left_ = std::max(left_, other.left_);
        top_ = std::max(top_, other.top_);
        right_ = std::min(right_, other.right_);
        bottom_ = std::min(bottom_, other.bottom_);
        // Rectangles that do not overlap leave crossed edges: 0..2 and 5..7 across give left 5 and
        // right 2.
        if (isEmpty())
            *this = Rect();
    }

    // Grows to cover |other|: an empty rectangle takes the other's value, an
    // empty |other| changes nothing.
    constexpr void unionWith(const Rect& other)
    {
        // Taking minima with an empty rectangle's edges would stretch the result: Rect() joined
        // with (10, 10, 20, 20) would start at (0, 0).
        if (isEmpty())
        {
            *this = other;
            return;
        }
        if (other.isEmpty())
            return;
        // The result is the bounding box, including area in neither operand: (0, 0, 2, 2) and (5,
        // 1, 7, 3) give (0, 0, 7, 3).
        left_ = std::min(left_, other.left_);
        top_ = std::min(top_, other.top_);
        right_ = std::max(right_, other.right_);
        bottom_ = std::max(bottom_, other.bottom_);
    }

private:
    int32_t left_ = 0;
    int32_t top_ = 0;
    int32_t right_ = 0;
    int32_t bottom_ = 0;
};

// "Rect(left top right bottom)".
inline std::ostream& operator<<(std::ostream& out, const Rect& rect)
{
    return out << "Rect(" << rect.left() << ' ' << rect.top() << ' ' << rect.right() << ' '
               << rect.bottom() << ')';
}

} // namespace base

#endif // BASE_DESKTOP_RECT_H
