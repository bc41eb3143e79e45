#ifndef BASE_DESKTOP_CHANGED_FRAME_PAIR_H
#define BASE_DESKTOP_CHANGED_FRAME_PAIR_H

#include "base/desktop/changed_block_filter.h"
#include "base/desktop/frame.h"

#include <array>
#include <cstddef>
#include <memory>

namespace base {

// The one step from a captured picture to the region a capturer hands out, shared by every
// capturer: pictures go into two slots in turn (a frame stays valid while the viewer reads it and
// the next one is filled), and the region of each is narrowed against the picture handed out
// just before it, in the other slot. A capturer brings only the pixels and the damage told (the
// part that may differ from that picture; the whole picture when it knows nothing); the pair keeps
// of it the blocks that really differ, joined and in whole bands as ChangedBlockFilter narrows. A
// change is therefore sent once, in the same rectangles whichever desktop it was captured from,
// and a picture in which nothing differs hands out an empty region.
//
// The slots hold a capturer's own frame type (a Frame, a bitmap, a duplication's frame); Slot is
// owned by the pair. Used on one thread, the capturer's.
template <typename Slot>
class ChangedFramePair
{
public:
    ChangedFramePair() = default;

    // Moves to the other slot, which the capture in progress fills, and returns it (null until the
    // capturer makes it).
    std::unique_ptr<Slot>& advance()
    {
        index_ = 1 - index_;
        return slots_[static_cast<size_t>(index_)];
    }

    // The slot of the capture in progress, and the other one.
    std::unique_ptr<Slot>& current() { return slots_[static_cast<size_t>(index_)]; }
    Slot* other() const { return slots_[static_cast<size_t>(1 - index_)].get(); }

    // Whether the other slot holds the picture handed out just before: the picture the damage
    // told is measured against, and the one the viewer has.
    bool otherHandedOutLast() const { return handed_out_ == 1 - index_; }

    // Narrows the region of |frame|, the current slot's picture whose region holds the damage
    // told, to what differs from |other|, the other slot's picture, when that one was handed out
    // just before (otherHandedOutLast()) and is given; otherwise the region stays as told. Marks
    // the current slot as handed out.
    void handOut(Frame* frame, const Frame* other)
    {
        if (other && otherHandedOutLast())
            filter_.narrow(*other, *frame, frame->updatedRegion());
        handed_out_ = index_;
    }

    // The next picture has nothing to be compared with: a capture failed, the source or the
    // screen changed. Its region must then be what the capturer knows may differ.
    void forget() { handed_out_ = -1; }

    // Drops both slots' frames, as forget().
    void clear()
    {
        for (std::unique_ptr<Slot>& slot : slots_)
            slot.reset();
        index_ = 0;
        handed_out_ = -1;
    }

    ChangedFramePair(const ChangedFramePair&) = delete;
    ChangedFramePair& operator=(const ChangedFramePair&) = delete;

private:
    std::array<std::unique_ptr<Slot>, 2> slots_;
    int index_ = 0;
    // The slot of the frame handed out last, or -1.
    int handed_out_ = -1;
    ChangedBlockFilter filter_;
};

} // namespace base

#endif // BASE_DESKTOP_CHANGED_FRAME_PAIR_H
