/*
 * Holds two signed 32-bit dimensions as a constexpr value that can be compared and printed; zero
 * and negative values are stored as given, and isEmpty is the test that tells them apart from a
 * real area.
 */
#ifndef BASE_DESKTOP_SIZE_H
#define BASE_DESKTOP_SIZE_H

#include <cstdint>
#include <ostream>

namespace base {

// Integer width and height of a picture or a screen.
class Size
{
public:
    constexpr Size() = default;
    constexpr Size(int32_t width, int32_t height) : width_(width), height_(height) {}

    constexpr int32_t width() const { return width_; }
    constexpr int32_t height() const { return height_; }

    constexpr void set(int32_t width, int32_t height)
    {
        width_ = width;
        height_ = height;
    }
    constexpr void setWidth(int32_t width) { width_ = width; }
    constexpr void setHeight(int32_t height) { height_ = height; }

    // True unless both dimensions are positive.
    constexpr bool isEmpty() const { return width_ <= 0 || height_ <= 0; }

    constexpr bool equals(const Size& other) const
    {
        return width_ == other.width_ && height_ == other.height_;
    }
    // Compares both members, as equals does; in C++20 the compiler also answers != through it.
    constexpr bool operator==(const Size& other) const = default;

private:
    int32_t width_ = 0;
    int32_t height_ = 0;
};

// A width of 64 and a height of 32 print as "Size(64 32)".
inline std::ostream& operator<<(std::ostream& out, const Size& size)
{
    return out << "Size(" << size.width() << ' ' << size.height() << ')';
}

} // namespace base

#endif // BASE_DESKTOP_SIZE_H
