#ifndef BASE_DESKTOP_DIFFER_H
#define BASE_DESKTOP_DIFFER_H

#include "base/desktop/differ_block.h"
#include "base/desktop/rect.h"
#include "base/desktop/size.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace base {

class Region;

// Finds what changed between two consecutive pictures of one size (4-byte pixels, packed rows)
// by comparing them in 16 × 16 blocks, and turns the changed blocks into a few rectangles.
// For each new picture call markDirtyBlocks(), then mergeBlocks(). Make a new differ when the
// picture size changes.
class Differ
{
public:
    explicit Differ(const Size& size);
    ~Differ();

    // Marks every block of the picture as changed (1) or unchanged (0).
    void markDirtyBlocks(const uint8_t* prev_image, const uint8_t* curr_image);
    // Compares only the blocks that |area| touches, for pictures known to be equal outside it
    // (a compositor's damage); every other block counts as unchanged.
    void markDirtyBlocks(const uint8_t* prev_image, const uint8_t* curr_image, const Region& area);

    // Adds the marked blocks to |region| as rectangles clipped to the picture and clears the
    // marks.
    void mergeBlocks(Region* region);

    // The block-compare function for this processor.
    static DiffFullBlockFunction diffFunction();

    // Whether any byte of |block| (at most 16 x 16 pixels, inside both pictures) differs between
    // |previous| and |current|, pictures of 4-byte pixels whose rows lie |previous_stride| and
    // |current_stride| bytes apart: a whole block of equal strides with the processor's compare,
    // any other row by row. The step under every narrowing of a changed region.
    static bool blockDiffers(const uint8_t* previous, int previous_stride, const uint8_t* current,
                             int current_stride, const Rect& block);

    Differ(const Differ&) = delete;
    Differ& operator=(const Differ&) = delete;

private:
    uint8_t diffPartialBlock(const uint8_t* prev_image, const uint8_t* curr_image, int width_bytes,
                             int height) const;

    const Rect screen_rect_;
    const int32_t bytes_per_row_;
    const int32_t diff_width_;
    const int32_t diff_height_;
    const int32_t full_blocks_x_;
    const int32_t full_blocks_y_;
    const int32_t partial_column_width_;
    const int32_t partial_row_height_;
    const int32_t block_stride_;
    std::unique_ptr<uint8_t[]> diff_info_;
    // The rectangles of one picture; kept so that later pictures reuse its storage.
    std::vector<Rect> rects_;
    DiffFullBlockFunction diff_full_block_func_;
};

} // namespace base

#endif // BASE_DESKTOP_DIFFER_H
