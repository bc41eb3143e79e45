/*
 * Table-driven checks of the coordinate conversions and the pixel format rules, with rows placed
 * on both sides of each limit. Each test walks its table and names the failing row in the message.
 */
#include "base/codec/desktop_util.h"

#include <limits>

#include <gtest/gtest.h>

namespace base {
namespace {

constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
constexpr int32_t kMax = std::numeric_limits<int32_t>::max();

// The limit applies to the product, not the result. 21474836 × 100 = 2147483600 fits in 32 bits,
// while 21474837 is refused even at 100%, where the quotient itself would fit.
TEST(DesktopUtilTest, ViewerToScreen)
{
    const struct
    {
        int32_t value;
        int32_t scale_factor;
        std::optional<int32_t> expected;
    } cases[] = {
        {100, 50, 200},
        {40, 50, 80},
        {123, 100, 123},
        {10, 75, 13},   // 1000 / 75 = 13.33, truncated
        {-10, 75, -13}, // truncated toward zero
        {0, 1, 0},
        {21474836, 1, 2147483600},
        {-21474836, 100, -21474836},
        // Refused: no scale, and products that do not fit in 32 bits.
        {100, 0, std::nullopt},
        {100, -50, std::nullopt},
        {21474837, 100, std::nullopt},
        {-21474837, 100, std::nullopt},
        {kMax, 100, std::nullopt},
        {kMin, 100, std::nullopt},
    };

    for (const auto& c : cases)
    {
        // An empty optional equals only another empty one, so this single comparison covers both
        // values and refusals.
        EXPECT_EQ(viewerToScreenCoordinate(c.value, c.scale_factor), c.expected)
            << c.value << " at " << c.scale_factor << "%";
    }
}

// Only the final result is limited here, so kMax at 100% passes, unlike in the opposite direction.
// At 1% it gives 21474836.47, truncated to 21474836, and at 101% it no longer fits.
TEST(DesktopUtilTest, ScreenToViewer)
{
    const struct
    {
        int32_t value;
        int32_t scale_factor;
        std::optional<int32_t> expected;
    } cases[] = {
        {200, 50, 100},
        {80, 50, 40},
        {7, 33, 2}, // 2.31, truncated
        {-7, 33, -2},
        {kMax, 100, kMax},
        {kMin, 100, kMin},
        {kMax, 1, 21474836},
        {1000, 1000, 10000},
        // Refused: no scale, and results beyond 32 bits.
        {10, 0, std::nullopt},
        {10, -1, std::nullopt},
        {kMax, 101, std::nullopt},
        {kMin, 200, std::nullopt},
        {kMax, kMax, std::nullopt},
    };

    for (const auto& c : cases)
    {
        EXPECT_EQ(screenToViewerCoordinate(c.value, c.scale_factor), c.expected)
            << c.value << " at " << c.scale_factor << "%";
    }
}

TEST(DesktopUtilTest, PixelFormats)
{
    // Several rows differ from a valid one by a single step: 255 << 24 still fits in 32 bits, 255
    // << 25 does not. The maximum 0x1ffff at shift 0 would fit in the pixel and is refused only by
    // the 65535 limit. The 24-bit row has channels that fit, so its depth alone rules it out.
    const struct
    {
        const char* what;
        uint32_t bits, red_max, green_max, blue_max, red_shift, green_shift, blue_shift;
        bool valid;
    } cases[] = {
        {"ARGB 32", 32, 255, 255, 255, 16, 8, 0, true},
        {"RGB 565", 16, 31, 63, 31, 11, 5, 0, true},
        {"RGB 555", 16, 31, 31, 31, 10, 5, 0, true},
        {"RGB 332", 8, 7, 7, 3, 5, 2, 0, true},
        {"top channel at bit 24", 32, 255, 255, 255, 24, 16, 8, true},
        {"24 bits", 24, 255, 255, 255, 16, 8, 0, false},
        {"0 bits", 0, 255, 255, 255, 16, 8, 0, false},
        {"zero maximum", 32, 0, 255, 255, 16, 8, 0, false},
        {"shift of 32", 32, 255, 255, 255, 32, 8, 0, false},
        {"huge shift", 32, 255, 255, 255, 16, 8, 0xffffffff, false},
        {"channel beyond 32 bits", 32, 255, 255, 255, 25, 8, 0, false},
        {"channel beyond 16 bits", 16, 31, 63, 31, 12, 5, 0, false},
        {"maximum beyond 8 bits", 8, 511, 7, 3, 0, 0, 0, false},
        {"16-bit channel", 32, 65535, 255, 255, 16, 8, 0, true},
        {"channel wider than 16 bits", 32, 0x1ffff, 255, 255, 0, 8, 0, false},
        {"full 32-bit maximum", 32, 0xffffffff, 255, 255, 0, 8, 0, false},
    };

    for (const auto& c : cases)
    {
        proto::PixelFormat format;
        format.set_bits_per_pixel(c.bits);
        format.set_red_max(c.red_max);
        format.set_green_max(c.green_max);
        format.set_blue_max(c.blue_max);
        format.set_red_shift(c.red_shift);
        format.set_green_shift(c.green_shift);
        format.set_blue_shift(c.blue_shift);
        EXPECT_EQ(isValidPixelFormat(format), c.valid) << c.what;
        // The byte count is defined for valid formats only, so refused rows skip it.
        if (c.valid)
        {
            EXPECT_EQ(bytesPerPixel(format), static_cast<int>(c.bits / 8)) << c.what;
        }
    }
}

} // namespace
} // namespace base
