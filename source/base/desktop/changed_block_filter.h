#ifndef BASE_DESKTOP_CHANGED_BLOCK_FILTER_H
#define BASE_DESKTOP_CHANGED_BLOCK_FILTER_H

#include "base/desktop/differ_block.h"
#include "base/desktop/rect.h"

#include <cstdint>
#include <vector>

namespace base {

class Frame;
class Region;

// Narrows a damaged region to the 16 x 16 blocks whose pixels really differ between two pictures
// of one size (4-byte pixels). Damage reports are wider than the change: a window drawn again
// with the same pixels, or a region that stands for several pictures. Only the blocks that the
// region touches are compared, so an empty region costs nothing. Blocks sit on the picture's own
// grid, changed blocks of a band a few blocks apart are kept with the blocks between them (see
// kMaxJoinedGap), and the result never leaves the region it was given.
//
// Keeps its scratch space from call to call; used on one thread.
class ChangedBlockFilter
{
public:
    // Changed blocks of a band at most this many unchanged blocks apart go in one rectangle. Every
    // rectangle costs a header in the packet and cuts the compressor's run, and a band broken into
    // runs no longer joins the bands above and below it. A scrolled text pane changes most of its
    // blocks with a few equal ones between (blank words, line ends): its exact blocks made about
    // 59 rectangles a picture on the editor workload, joined 19, and the packets 3 % fewer bytes
    // (1 % fewer than the damage as reported). With no bound 4 %, but two changes far apart in
    // one band (a clock and a caret) would send the whole band between them.
    static constexpr int32_t kMaxJoinedGap = 8;

    ChangedBlockFilter();
    ~ChangedBlockFilter();

    // Keeps of |region| only the blocks in which |previous| and |current| differ. Both pictures
    // must have the same size and 4-byte pixels; otherwise |region| is left as it is.
    void narrow(const Frame& previous, const Frame& current, Region* region);

    ChangedBlockFilter(const ChangedBlockFilter&) = delete;
    ChangedBlockFilter& operator=(const ChangedBlockFilter&) = delete;

private:
    bool blockDiffers(const Frame& previous, const Frame& current, const Rect& block) const;

    // One mark per block of the picture: whether the region touches it.
    std::vector<uint8_t> marks_;
    std::vector<Rect> changed_;
    const DiffFullBlockFunction diff_full_block_;
};

} // namespace base

#endif // BASE_DESKTOP_CHANGED_BLOCK_FILTER_H
