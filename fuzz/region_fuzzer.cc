// Region operations against a plain bitmap of the same pixels. Rectangles and offsets stay inside
// a small field so that the bitmap can follow every operation; now and then a rectangle with far
// coordinates goes in, after which only the region's own rules are checked.

#include "base/desktop/region.h"
#include "fuzz_util.h"

#include <fuzzer/FuzzedDataProvider.h>

#include <algorithm>
#include <bitset>
#include <cstddef>
#include <cstdint>
#include <limits>

namespace {

// The field the bitmap covers: [-kHalf, kHalf) in both directions.
constexpr int kHalf = 64;
// 128 pixels a side, so a bitmap holds 16384 bits.
constexpr int kSide = 2 * kHalf;
using Bitmap = std::bitset<kSide * kSide>;

// The upper edge is exclusive: -64 is inside, 64 is not.
bool inField(int x, int y)
{
    return x >= -kHalf && x < kHalf && y >= -kHalf && y < kHalf;
}

// Clips to the field before indexing, so no rectangle can reach past the bitset. Right and bottom
// are exclusive, and an inverted rectangle paints nothing. Pixel (-64, -64) is bit 0 and (63, 63)
// is bit 127 * 128 + 127 = 16383.
void paint(Bitmap* bitmap, const base::Rect& rect)
{
    for (int y = std::max(rect.top(), -kHalf); y < std::min(rect.bottom(), kHalf); ++y)
    {
        for (int x = std::max(rect.left(), -kHalf); x < std::min(rect.right(), kHalf); ++x)
            bitmap->set(static_cast<size_t>((y + kHalf) * kSide + x + kHalf));
    }
}

// Reads the region through its iterator, while checkForm goes through boxes(), so both views are
// tested. Painting hides overlapping boxes; checkForm is what catches those.
Bitmap bitmapOf(const base::Region& region)
{
    Bitmap bitmap;
    for (base::Region::Iterator it(region); !it.isAtEnd(); it.advance())
        paint(&bitmap, it.rect());
    return bitmap;
}

// Writes to a second bitmap so that pixels already moved are not read again. The field check also
// matters for the index: an x past the right edge would otherwise land in the next row.
Bitmap translated(const Bitmap& bitmap, int dx, int dy)
{
    Bitmap result;
    for (int y = -kHalf; y < kHalf; ++y)
    {
        for (int x = -kHalf; x < kHalf; ++x)
        {
            if (bitmap.test(static_cast<size_t>((y + kHalf) * kSide + x + kHalf)) &&
                inField(x + dx, y + dy))
                result.set(static_cast<size_t>((y + dy + kHalf) * kSide + x + dx + kHalf));
        }
    }
    return result;
}

// The form every region keeps: non-empty boxes in bands top to bottom, left to right inside a
// band, none overlapping, the bounds their union.
void checkForm(const base::Region& region)
{
    const auto boxes = region.boxes();
    fuzz::expect(region.isEmpty() == boxes.empty());
    // Starting at the opposite extremes lets the first box replace all four values. With no boxes
    // they keep these values, and the bounds are not compared.
    int left = std::numeric_limits<int>::max(), top = left;
    int right = std::numeric_limits<int>::min(), bottom = right;
    for (size_t i = 0; i < boxes.size(); ++i)
    {
        const base::Region::Box& box = boxes[i];
        fuzz::expect(box.x1 < box.x2 && box.y1 < box.y2);
        if (i > 0)
        {
            const base::Region::Box& previous = boxes[i - 1];
            const bool same_band = box.y1 == previous.y1 && box.y2 == previous.y2;
            // Boxes may touch but not overlap. After a box with y from 0 to 10, one from 5 to 15
            // is in a different band and fails, since 5 is less than 10.
            fuzz::expect(same_band ? box.x1 >= previous.x2 : box.y1 >= previous.y2);
        }
        left = std::min<int>(left, box.x1);
        top = std::min<int>(top, box.y1);
        right = std::max<int>(right, box.x2);
        bottom = std::max<int>(bottom, box.y2);
    }
    if (!boxes.empty())
        fuzz::expect(region.bounds() == base::Rect(left, top, right, bottom));
}

// The range includes kHalf because right and bottom are exclusive, so 64 is needed to cover pixel
// 63. Edges may come out reversed, which also exercises empty rectangles. Drawing into locals
// fixes the order in which the input bytes are used.
base::Rect smallRect(FuzzedDataProvider& input)
{
    const int left = input.ConsumeIntegralInRange(-kHalf, kHalf);
    const int top = input.ConsumeIntegralInRange(-kHalf, kHalf);
    const int right = input.ConsumeIntegralInRange(-kHalf, kHalf);
    const int bottom = input.ConsumeIntegralInRange(-kHalf, kHalf);
    return base::Rect(left, top, right, bottom);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    FuzzedDataProvider input(data, size);
    // Two regions, so that the binary operations have a second operand. bitmaps[i] mirrors
    // regions[i] for as long as modelled is true.
    base::Region regions[2];
    Bitmap bitmaps[2];
    bool modelled = true;

    // Each turn takes at least one byte for the target, so the loop ends. If the data runs out
    // within a step, the remaining draws return the low end of their range.
    while (input.remaining_bytes() > 0)
    {
        const int target = input.ConsumeBool() ? 1 : 0;
        base::Region& region = regions[target];
        Bitmap& bitmap = bitmaps[target];
        const base::Region& other = regions[1 - target];
        const Bitmap& other_bitmap = bitmaps[1 - target];

        switch (input.ConsumeIntegralInRange(0, 7))
        {
            case 0:
            {
                const base::Rect rect = smallRect(input);
                region.addRect(rect);
                if (!rect.isEmpty())
                    paint(&bitmap, rect);
                break;
            }
            case 1:
            {
                const base::Rect rect = smallRect(input);
                region.intersectWithRect(rect);
                // An empty rectangle leaves the mask clear, so the expected result of the
                // intersection is empty too.
                Bitmap mask;
                if (!rect.isEmpty())
                    paint(&mask, rect);
                bitmap &= mask;
                break;
            }
            case 2:
                // The region is both destination and operand, so this also tests that the result
                // does not overwrite input still being read.
                region.unionOf(region, other);
                bitmap |= other_bitmap;
                break;
            case 3:
                region.intersectionOf(region, other);
                bitmap &= other_bitmap;
                break;
            case 4:
                region.subtract(other);
                bitmap &= ~other_bitmap;
                break;
            case 5:
            {
                const int dx = input.ConsumeIntegralInRange(-8, 8);
                const int dy = input.ConsumeIntegralInRange(-8, 8);
                // Checking two opposite corners is enough, as all pixels lie between them. The
                // last column is right - 1: with right at 64 and dx at 1, it would move to 64,
                // outside the field, and the step is skipped.
                const base::Rect bounds = region.bounds();
                // Only moves that keep the pixels inside the field can be followed.
                if (!region.isEmpty() &&
                    (!inField(bounds.left() + dx, bounds.top() + dy) ||
                     !inField(bounds.right() - 1 + dx, bounds.bottom() - 1 + dy)))
                    break;
                region.translate(dx, dy);
                bitmap = translated(bitmap, dx, dy);
                break;
            }
            case 6:
                // If the copies wrongly shared state, a later change to one would show as a
                // mismatch when the other is next checked.
                region = other;
                bitmap = other_bitmap;
                break;
            default:
            {
                // Far coordinates: clamped to 16 bits, or offsets that push the region out.
                if (input.ConsumeBool())
                {
                    region.addRect(base::Rect(
                        input.ConsumeIntegral<int32_t>(), input.ConsumeIntegral<int32_t>(),
                        input.ConsumeIntegral<int32_t>(), input.ConsumeIntegral<int32_t>()));
                }
                else
                {
                    region.translate(input.ConsumeIntegral<int32_t>(),
                                     input.ConsumeIntegral<int32_t>());
                }
                // Never set back, and it covers both regions, because later operations can carry
                // far pixels from one into the other.
                modelled = false;
                break;
            }
        }

        // Runs after every step, even a skipped move, and continues once the bitmaps are no longer
        // compared.
        checkForm(region);
        fuzz::expect(!region.isBroken());
        if (modelled)
            fuzz::expect(bitmapOf(region) == bitmap);
    }
    return 0;
}
