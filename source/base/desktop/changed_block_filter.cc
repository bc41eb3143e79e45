/*
 * Shrinks a damaged region to the parts where two frames differ, working on a grid of square
 * blocks. The narrowing marks the blocks the region touches, compares only those, and turns the
 * differing ones into horizontal runs, one block row at a time. An optional second pass reads the
 * same marks and adds whole bands to the same rectangle list. The list is finally intersected with
 * the region, so block rounding and joined gaps cannot widen the damage.
 */
#include "base/desktop/changed_block_filter.h"

#include "base/desktop/differ.h"
#include "base/desktop/frame.h"
#include "base/desktop/pixel_format.h"
#include "base/desktop/region.h"

#include <algorithm>

namespace base {

namespace {

// What narrow() knows of each block of the picture.
constexpr uint8_t kUntouched = 0;
constexpr uint8_t kTouched = 1;
constexpr uint8_t kChanged = 2;

} // namespace

ChangedBlockFilter::ChangedBlockFilter(Bands bands) : bands_(bands) {}

ChangedBlockFilter::~ChangedBlockFilter() = default;

void ChangedBlockFilter::narrow(const Frame& previous, const Frame& current, Region* region)
{
    const Size size = current.size();
    if (previous.size() != size || size.isEmpty() ||
        previous.format().bytesPerPixel() != kBytesPerPixel ||
        current.format().bytesPerPixel() != kBytesPerPixel)
    {
        return;
    }

    // Must precede the marking: the block indices below come straight from rectangle coordinates,
    // and one outside the picture would index past marks_.
    region->intersectWithRect(Rect::makeSize(size));
    if (region->isEmpty())
        return;

    // Rounds up so that a partial block at the edge gets a mark too: 1080 rows make (1080 + 15) /
    // 16 = 68 block rows, the last only 8 pixels high.
    const int32_t blocks_x = (size.width() + kDifferBlockSize - 1) / kDifferBlockSize;
    const int32_t blocks_y = (size.height() + kDifferBlockSize - 1) / kDifferBlockSize;
    marks_.assign(static_cast<size_t>(blocks_x) * static_cast<size_t>(blocks_y), kUntouched);

    for (Region::Iterator it(*region); !it.isAtEnd(); it.advance())
    {
        const Rect rect = it.rect();
        for (int32_t by = rect.top() / kDifferBlockSize;
             by <= (rect.bottom() - 1) / kDifferBlockSize; ++by)
        {
            uint8_t* row = marks_.data() + static_cast<size_t>(by) * blocks_x;
            // Right edges are exclusive, hence the - 1: a rectangle from x = 10 to 32 marks blocks
            // 0 and 1, not block 2.
            std::fill(row + rect.left() / kDifferBlockSize,
                      row + (rect.right() - 1) / kDifferBlockSize + 1, kTouched);
        }
    }

    // Changed blocks of a band are joined into runs across short gaps: few rectangles for the
    // region to merge and for the packet to carry.
    changed_.clear();
    const Rect picture = Rect::makeSize(size);
    for (int32_t by = 0; by < blocks_y; ++by)
    {
        uint8_t* row = marks_.data() + static_cast<size_t>(by) * blocks_x;
        int32_t run_start = -1;
        int32_t run_end = -1;
        const auto closeRun = [&] {
            Rect run = Rect::makeLTRB(run_start * kDifferBlockSize, by * kDifferBlockSize,
                                      run_end * kDifferBlockSize, (by + 1) * kDifferBlockSize);
            // Edge blocks can reach past the picture, so the run is clipped to it.
            run.intersectWith(picture);
            changed_.push_back(run);
        };
        for (int32_t bx = 0; bx < blocks_x; ++bx)
        {
            if (row[bx] == kUntouched)
                continue;
            Rect block = Rect::makeXYWH(bx * kDifferBlockSize, by * kDifferBlockSize,
                                        kDifferBlockSize, kDifferBlockSize);
            block.intersectWith(picture);
            if (!Differ::blockDiffers(previous.frameData(), previous.stride(), current.frameData(),
                                      current.stride(), block))
                continue;
            row[bx] = kChanged;
            // run_end is one past the last changed block, so the difference counts the blocks
            // between. After block 10 changed, run_end is 11: block 19 (gap 8) extends the run,
            // block 20 (gap 9) starts a new one.
            if (run_start >= 0 && bx - run_end > kMaxJoinedGap)
            {
                closeRun();
                run_start = -1;
            }
            if (run_start < 0)
                run_start = bx;
            run_end = bx + 1;
        }
        if (run_start >= 0)
            closeRun();
    }

    // Runs after the comparison loop because it counts the kChanged marks set there.
    if (bands_ == Bands::WHOLE_WHERE_MOSTLY_CHANGED)
        addMostlyChangedBands(*region, blocks_x);

    // Out of memory the region stays as wide as it was: wider costs bytes, narrower loses pixels.
    Region changed;
    Region narrowed;
    if (changed.addRects(changed_) && narrowed.intersectionOf(*region, changed))
        *region = std::move(narrowed);
}

void ChangedBlockFilter::addMostlyChangedBands(const Region& region, int32_t blocks_x)
{
    for (Region::Iterator it(region); !it.isAtEnd(); it.advance())
    {
        const Rect rect = it.rect();
        const int32_t first_x = rect.left() / kDifferBlockSize;
        const int32_t end_x = (rect.right() - 1) / kDifferBlockSize + 1;
        for (int32_t by = rect.top() / kDifferBlockSize;
             by <= (rect.bottom() - 1) / kDifferBlockSize; ++by)
        {
            const uint8_t* row = marks_.data() + static_cast<size_t>(by) * blocks_x;
            const auto changed = std::count(row + first_x, row + end_x, kChanged);
            // A rectangle from x = 100 to 420 spans blocks 6 to 26, 21 in all, so at a share of
            // 0.5 it needs 11 changed blocks.
            if (changed == 0 || static_cast<double>(changed) < kWholeBandShare * (end_x - first_x))
                continue;
            Rect band = Rect::makeLTRB(rect.left(), by * kDifferBlockSize, rect.right(),
                                       (by + 1) * kDifferBlockSize);
            band.intersectWith(rect);
            changed_.push_back(band);
        }
    }
}

} // namespace base
