#ifndef BASE_DESKTOP_PIXEL_FORMAT_H
#define BASE_DESKTOP_PIXEL_FORMAT_H

#include <cstdint>
#include <ostream>

namespace base {

// Layout of one packed RGB pixel: a channel c of pixel p (the pixel's bytes read as a
// little-endian integer) is (p >> c_shift) & c_max. Default-constructed, every field is zero.
class PixelFormat
{
public:
    constexpr PixelFormat() = default;
    constexpr PixelFormat(uint8_t bits_per_pixel, uint16_t red_max, uint16_t green_max,
                          uint16_t blue_max, uint8_t red_shift, uint8_t green_shift,
                          uint8_t blue_shift)
        : bits_per_pixel_(bits_per_pixel),
          bytes_per_pixel_(static_cast<uint8_t>(bits_per_pixel / 8)),
          red_max_(red_max),
          green_max_(green_max),
          blue_max_(blue_max),
          red_shift_(red_shift),
          green_shift_(green_shift),
          blue_shift_(blue_shift)
    {}

    // The host's own format: 32 bits, maxima 255, shifts 16, 8, 0; in memory blue, green, red
    // and a byte that carries no colour.
    static constexpr PixelFormat ARGB() { return PixelFormat(32, 255, 255, 255, 16, 8, 0); }
    // 16 bits, maxima 31, 63, 31, shifts 11, 5, 0.
    static constexpr PixelFormat RGB565() { return PixelFormat(16, 31, 63, 31, 11, 5, 0); }

    constexpr uint8_t bitsPerPixel() const { return bits_per_pixel_; }
    constexpr uint8_t bytesPerPixel() const { return bytes_per_pixel_; }
    constexpr uint16_t redMax() const { return red_max_; }
    constexpr uint16_t greenMax() const { return green_max_; }
    constexpr uint16_t blueMax() const { return blue_max_; }
    constexpr uint8_t redShift() const { return red_shift_; }
    constexpr uint8_t greenShift() const { return green_shift_; }
    constexpr uint8_t blueShift() const { return blue_shift_; }

    void setBitsPerPixel(uint8_t bits) { bits_per_pixel_ = bits; }
    void setBytesPerPixel(uint8_t bytes) { bytes_per_pixel_ = bytes; }
    void setRedMax(uint16_t value) { red_max_ = value; }
    void setGreenMax(uint16_t value) { green_max_ = value; }
    void setBlueMax(uint16_t value) { blue_max_ = value; }
    void setRedShift(uint8_t value) { red_shift_ = value; }
    void setGreenShift(uint8_t value) { green_shift_ = value; }
    void setBlueShift(uint8_t value) { blue_shift_ = value; }

    // True for a format whose pixels can be read and written: 8, 16 or 32 bits in 1, 2 or 4
    // bytes, and for each channel a mask of one or more contiguous low bits (max = 2^n - 1)
    // that, shifted, lies inside the pixel. Formats from a viewer are checked with this before
    // they are used.
    bool isValid() const;

    constexpr bool operator==(const PixelFormat& other) const = default;

private:
    uint8_t bits_per_pixel_ = 0;
    uint8_t bytes_per_pixel_ = 0;
    uint16_t red_max_ = 0;
    uint16_t green_max_ = 0;
    uint16_t blue_max_ = 0;
    uint8_t red_shift_ = 0;
    uint8_t green_shift_ = 0;
    uint8_t blue_shift_ = 0;
};

// Bytes of one pixel in the host's own format (PixelFormat::ARGB()), in which frames are captured,
// compared and encoded and cursor images are held.
inline constexpr int kBytesPerPixel = PixelFormat::ARGB().bytesPerPixel();

std::ostream& operator<<(std::ostream& out, const PixelFormat& format);

} // namespace base

#endif // BASE_DESKTOP_PIXEL_FORMAT_H
