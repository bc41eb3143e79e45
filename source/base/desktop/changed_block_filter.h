#ifndef BASE_DESKTOP_CHANGED_BLOCK_FILTER_H
#define BASE_DESKTOP_CHANGED_BLOCK_FILTER_H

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
// kMaxJoinedGap), a band of a damaged rectangle that mostly changed is kept whole (see
// kWholeBandShare), and the result never leaves the region it was given. Damage in which no
// pixel changed leaves nothing.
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

    // A band (16 rows) of a rectangle of the damaged region in which at least this share of the
    // blocks changed is kept whole, from the rectangle's left edge to its right. Cut to the
    // changed blocks, the band's rows begin and end in the middle of what was drawn, and the
    // compressor finds fewer and shorter matches in them than in rows as the program drew them:
    // on the full-screen workload (a text page scrolled, about 46 % of the screen's blocks, 64 %
    // of the blocks of its bands) the changed blocks made 74.7 KB a picture, the whole screen as
    // damaged 65.8 KB, and the page's bands whole 60.6 KB. At 0.6 it was 65 KB, at 0.75 and up
    // the changed blocks'; the editor's pane, most of whose blocks change, made the same bytes
    // at every share. Below half, a band whole would carry more unchanged pixels than changed.
    static constexpr double kWholeBandShare = 0.5;

    // What the region is narrowed to.
    enum class Bands
    {
        // Mostly changed bands of a damaged rectangle whole, the other bands' changed blocks.
        WHOLE_WHERE_MOSTLY_CHANGED,
        // Only the changed blocks (with the joined gaps): each change's own pixels.
        CHANGED_BLOCKS_ONLY,
    };

    explicit ChangedBlockFilter(Bands bands = Bands::WHOLE_WHERE_MOSTLY_CHANGED);
    ~ChangedBlockFilter();

    // Keeps of |region| only the blocks in which |previous| and |current| differ, or the bands
    // that mostly changed (Bands). Both pictures must have the same size and 4-byte pixels;
    // otherwise |region| is left as it is.
    void narrow(const Frame& previous, const Frame& current, Region* region);

    ChangedBlockFilter(const ChangedBlockFilter&) = delete;
    ChangedBlockFilter& operator=(const ChangedBlockFilter&) = delete;

private:
    // Adds to changed_ the bands of |region|'s rectangles in which at least kWholeBandShare of
    // the blocks changed (marks_ of a picture |blocks_x| blocks wide).
    void addMostlyChangedBands(const Region& region, int32_t blocks_x);

    // One mark per block of the picture: whether the region touches it, and whether it changed.
    std::vector<uint8_t> marks_;
    std::vector<Rect> changed_;
    const Bands bands_;
};

} // namespace base

#endif // BASE_DESKTOP_CHANGED_BLOCK_FILTER_H
