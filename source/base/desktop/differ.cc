/*
 * Keeps one byte per 16 x 16 block in diff_info_ and works in two steps. markDirtyBlocks()
 * compares two pictures and sets the bytes of changed blocks; mergeBlocks() joins neighbouring
 * marks into rectangles, hands them to a region and zeroes the marks. The compare within an area
 * depends on that zeroing, because it writes only the blocks it visits. Blocks cut off by the
 * right or bottom edge are compared row by row at their real size, as the 16-row block functions
 * would read beyond the picture.
 */
#include "base/desktop/differ.h"

#include "base/desktop/pixel_format.h"
#include "base/desktop/region.h"
#include "base/logging.h"

#include <libyuv/cpu_id.h>

#include <algorithm>
#include <cstring>

namespace base {

namespace {

// A negative width or height becomes an empty picture: the grid then has no blocks along that
// side, just the spare zero cell.
int32_t nonNegative(int32_t value)
{
    return std::max(value, 0);
}

// The processor's block compare, chosen once per process (the choice logs a line).
DiffFullBlockFunction processorDiffFunction()
{
    static const DiffFullBlockFunction function = Differ::diffFunction();
    return function;
}

} // namespace

// The initializers read members set before them, so they depend on the declaration order in the
// class. For 1920 x 1080: 7680 bytes per row, 120 x 67 full blocks, no partial column, a partial
// row of 1080 - 67 * 16 = 8 pixels. The grid is 121 x 69: 120 x 68 blocks rounded up, plus one
// spare column and row that stay zero and stop the scans in mergeBlocks(). The trailing () zeroes
// the marks, which the first compare within an area needs.
Differ::Differ(const Size& size)
    : screen_rect_(Rect::makeWH(nonNegative(size.width()), nonNegative(size.height()))),
      bytes_per_row_(screen_rect_.width() * kBytesPerPixel),
      diff_width_((screen_rect_.width() + kDifferBlockSize - 1) / kDifferBlockSize + 1),
      diff_height_((screen_rect_.height() + kDifferBlockSize - 1) / kDifferBlockSize + 1),
      full_blocks_x_(screen_rect_.width() / kDifferBlockSize),
      full_blocks_y_(screen_rect_.height() / kDifferBlockSize),
      partial_column_width_(screen_rect_.width() - full_blocks_x_ * kDifferBlockSize),
      partial_row_height_(screen_rect_.height() - full_blocks_y_ * kDifferBlockSize),
      block_stride_(bytes_per_row_ * kDifferBlockSize),
      diff_info_(new uint8_t[static_cast<size_t>(diff_width_) * diff_height_]()),
      diff_full_block_func_(diffFunction())
{
    LOG(INFO) << "Screen size: " << Size(screen_rect_.width(), screen_rect_.height());
    LOG(INFO) << "Bytes per row: " << bytes_per_row_;
    LOG(INFO) << "Diff size: " << diff_width_ << "x" << diff_height_;
    LOG(INFO) << "Full blocks: " << full_blocks_x_ << "x" << full_blocks_y_;
    LOG(INFO) << "Partial column: " << partial_column_width_;
    LOG(INFO) << "Partial row: " << partial_row_height_;
    LOG(INFO) << "Block stride: " << block_stride_;
}

Differ::~Differ() = default;

// static
DiffFullBlockFunction Differ::diffFunction()
{
#if defined(__SSE2__)
    // The widest compare is tried first. The plain one remains for builds without SSE2 and for
    // processors where neither flag is reported.
    if (libyuv::TestCpuFlag(libyuv::kCpuHasAVX2))
    {
        LOG(INFO) << "AVX2 differ loaded";
        return &diffFullBlock_AVX2;
    }
    if (libyuv::TestCpuFlag(libyuv::kCpuHasSSE2))
    {
        LOG(INFO) << "SSE2 differ loaded";
        return &diffFullBlock_SSE2;
    }
#endif
    LOG(INFO) << "C differ loaded";
    return &diffFullBlock_C;
}

// static
bool Differ::blockDiffers(const uint8_t* previous, int previous_stride, const uint8_t* current,
                          int current_stride, const Rect& block)
{
    // Widened before multiplying, so that the offset is not computed in 32-bit int on 64-bit
    // builds.
    const size_t offset_previous = static_cast<size_t>(block.top()) * previous_stride +
                                   static_cast<size_t>(block.left()) * kBytesPerPixel;
    const size_t offset_current = static_cast<size_t>(block.top()) * current_stride +
                                  static_cast<size_t>(block.left()) * kBytesPerPixel;
    const uint8_t* before = previous + offset_previous;
    const uint8_t* after = current + offset_current;

    // The block function takes one stride for both pictures and always covers 16 rows of 64 bytes.
    // Unequal strides or a block cut by the picture's edge must therefore use the loop below.
    if (block.width() == kDifferBlockSize && block.height() == kDifferBlockSize &&
        previous_stride == current_stride)
    {
        return processorDiffFunction()(before, after, current_stride) != 0;
    }

    const size_t row_bytes = static_cast<size_t>(block.width()) * kBytesPerPixel;
    for (int32_t y = 0; y < block.height(); ++y)
    {
        if (std::memcmp(before, after, row_bytes) != 0)
            return true;
        before += previous_stride;
        after += current_stride;
    }
    return false;
}

// Stops at the first row that differs. The width is free, so it serves blocks at the edges as well
// as a whole band of full blocks; both pictures must have rows of bytes_per_row_.
uint8_t Differ::diffPartialBlock(const uint8_t* prev_image, const uint8_t* curr_image,
                                 int width_bytes, int height) const
{
    for (int y = 0; y < height; ++y)
    {
        if (std::memcmp(prev_image, curr_image, static_cast<size_t>(width_bytes)) != 0)
            return 1;
        prev_image += bytes_per_row_;
        curr_image += bytes_per_row_;
    }
    return 0;
}

void Differ::markDirtyBlocks(const uint8_t* prev_image, const uint8_t* curr_image)
{
    const int partial_column_bytes = partial_column_width_ * kBytesPerPixel;
    // Covers full blocks only. The partial column is compared separately, so a change there
    // neither spoils the whole-band compare nor sets band_above_changed.
    const int full_row_bytes = full_blocks_x_ * kDifferBlockRowBytes;

    // Whether the band above had a changed block: changes cluster, so the band below it likely
    // has one too.
    bool band_above_changed = false;
    // With band 0 changed and band 1 unchanged, band 1 is compared block by block, finds nothing
    // and resets the flag, so band 2 gets the quick whole-band compare again.
    for (int y = 0; y < full_blocks_y_; ++y)
    {
        const size_t row_offset = static_cast<size_t>(y) * block_stride_;
        uint8_t* diff_info = diff_info_.get() + static_cast<size_t>(y) * diff_width_;

        // Most of a screen stays as it was: a band of blocks whose rows compare equal whole is
        // clean, found at the speed of a plain memory compare, which reads the rows in order
        // (a block compare jumps a whole row for each of its 16 rows). Below a changed band the
        // whole-band compare is skipped: it would mostly stop at a change and leave every block
        // to be compared again.
        if (!band_above_changed &&
            diffPartialBlock(prev_image + row_offset, curr_image + row_offset, full_row_bytes,
                             kDifferBlockSize) == 0)
        {
            std::memset(diff_info, 0, static_cast<size_t>(full_blocks_x_));
            band_above_changed = false;
        }
        else
        {
            uint8_t changed = 0;
            for (int x = 0; x < full_blocks_x_; ++x)
            {
                const size_t offset = row_offset + static_cast<size_t>(x) * kDifferBlockRowBytes;
                diff_info[x] =
                    diff_full_block_func_(prev_image + offset, curr_image + offset, bytes_per_row_);
                changed |= diff_info[x];
            }
            band_above_changed = changed != 0;
        }

        if (partial_column_width_)
        {
            const size_t offset =
                row_offset + static_cast<size_t>(full_blocks_x_) * kDifferBlockRowBytes;
            diff_info[full_blocks_x_] = diffPartialBlock(prev_image + offset, curr_image + offset,
                                                         partial_column_bytes, kDifferBlockSize);
        }
    }

    // The last band has fewer than 16 rows, so even its full-width blocks go through
    // diffPartialBlock() with the reduced height.
    if (partial_row_height_)
    {
        const size_t row_offset = static_cast<size_t>(full_blocks_y_) * block_stride_;
        uint8_t* diff_info = diff_info_.get() + static_cast<size_t>(full_blocks_y_) * diff_width_;

        for (int x = 0; x < full_blocks_x_; ++x)
        {
            const size_t offset = row_offset + static_cast<size_t>(x) * kDifferBlockRowBytes;
            diff_info[x] = diffPartialBlock(prev_image + offset, curr_image + offset,
                                            kDifferBlockRowBytes, partial_row_height_);
        }

        if (partial_column_width_)
        {
            const size_t offset =
                row_offset + static_cast<size_t>(full_blocks_x_) * kDifferBlockRowBytes;
            diff_info[full_blocks_x_] = diffPartialBlock(prev_image + offset, curr_image + offset,
                                                         partial_column_bytes, partial_row_height_);
        }
    }
}

void Differ::markDirtyBlocks(const uint8_t* prev_image, const uint8_t* curr_image,
                             const Region& area)
{
    // The marks are all clear since the last merge: only the blocks of |area| are set.
    for (Region::Iterator it(area); !it.isAtEnd(); it.advance())
    {
        Rect rect = it.rect();
        // Clipping keeps the block indices inside the grid. In a 40 x 40 picture an area of (30,
        // -10)-(100, 10) becomes (30, 0)-(40, 10), which touches block columns 1 and 2 of row 0.
        rect.intersectWith(screen_rect_);
        if (rect.isEmpty())
            continue;
        // The division rounds down to the block holding the top edge, and the loop ends at the
        // first block starting at or after the bottom edge. Rows 15 to 16 give y = 0 alone, since
        // 1 * 16 < 16 is false.
        for (int32_t y = rect.top() / kDifferBlockSize; y * kDifferBlockSize < rect.bottom(); ++y)
        {
            const int32_t height =
                std::min(kDifferBlockSize, screen_rect_.height() - y * kDifferBlockSize);
            uint8_t* diff_info = diff_info_.get() + static_cast<size_t>(y) * diff_width_;
            for (int32_t x = rect.left() / kDifferBlockSize; x * kDifferBlockSize < rect.right();
                 ++x)
            {
                // A block that two rectangles touch is compared once.
                if (diff_info[x])
                    continue;
                const int32_t width =
                    std::min(kDifferBlockSize, screen_rect_.width() - x * kDifferBlockSize);
                diff_info[x] = blockDiffers(
                    prev_image, bytes_per_row_, curr_image, bytes_per_row_,
                    Rect::makeXYWH(x * kDifferBlockSize, y * kDifferBlockSize, width, height));
            }
        }
    }
}

// Takes the widest run in a row, then stretches it down. Marks are zeroed as they are taken, so no
// block lands in two rectangles and the grid is clear at the end. With blocks (0,0), (1,0) and
// (0,1) marked, the first run is two wide, the row below lacks its second mark, and the result is
// a 32 x 16 rectangle plus a 16 x 16 one under it.
void Differ::mergeBlocks(Region* region)
{
    uint8_t* const diff_info = diff_info_.get();
    rects_.clear();

    for (int y = 0; y < diff_height_; ++y)
    {
        uint8_t* row = diff_info + static_cast<size_t>(y) * diff_width_;
        int x = 0;
        while (x < diff_width_)
        {
            if (!row[x])
            {
                ++x;
                continue;
            }

            // Run to the right; the extra column of zeros ends every run.
            int width = 0;
            // There is no bound check here: the spare last column is never marked and must stay
            // that way.
            while (row[x + width])
            {
                row[x + width] = 0;
                ++width;
            }

            // Extend down while the whole span below is marked; the extra row ends it.
            int height = 1;
            for (int below = y + 1; below < diff_height_; ++below)
            {
                // Only the span under the run is looked at. Marks to its left or right stay set
                // and form their own rectangles when the scan reaches that row.
                uint8_t* below_row = diff_info + static_cast<size_t>(below) * diff_width_ + x;
                bool all_marked = true;
                for (int i = 0; i < width; ++i)
                {
                    if (!below_row[i])
                    {
                        all_marked = false;
                        break;
                    }
                }
                if (!all_marked)
                    break;
                std::memset(below_row, 0, static_cast<size_t>(width));
                ++height;
            }

            // Block edges can pass the picture's edge: for a height of 1080 the last block row
            // ends at 68 * 16 = 1088 and is cut back to 1080.
            const Rect rect(std::max(x * kDifferBlockSize, screen_rect_.left()),
                            std::max(y * kDifferBlockSize, screen_rect_.top()),
                            std::min((x + width) * kDifferBlockSize, screen_rect_.right()),
                            std::min((y + height) * kDifferBlockSize, screen_rect_.bottom()));
            if (!rect.isEmpty())
                rects_.push_back(rect);

            x += width;
        }
    }

    // The rectangles come in raster order, which the region takes in one pass.
    region->addRects(rects_);
}

} // namespace base
