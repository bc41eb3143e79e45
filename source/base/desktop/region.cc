#include "base/desktop/region.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <memory>

namespace base {

namespace {

// Blocks that gain one box at a time double up to this many boxes, then grow linearly.
constexpr int32_t kDoublingLimit = 500;
constexpr int32_t kLinearGrowth = 250;

// After an operation a block is shrunk only when it is more than half empty and larger than
// this, so that small regions do not reallocate on every change.
constexpr int32_t kShrinkThreshold = 50;

// Translation keeps coordinates within -kTranslateLimit..kTranslateLimit.
constexpr int32_t kTranslateLimit = 32767;

// The first block of the boxes a sweep makes; it doubles while the sweep goes on.
constexpr int32_t kFirstSweepBlock = 64;

// addRects() sorts a copy of the rectangles, counted in 32 bits like a region's boxes; longer
// lists go in slices of this many.
constexpr size_t kMaxRectsPerSlice = 1 << 28;

Region::ReallocFunction g_realloc = nullptr;

struct FreeDeleter
{
    void operator()(void* memory) const { std::free(memory); }
};

int16_t clampTo16(int32_t value)
{
    return static_cast<int16_t>(std::clamp<int32_t>(value, std::numeric_limits<int16_t>::min(),
                                                    std::numeric_limits<int16_t>::max()));
}

int16_t clampToLimit(int64_t value)
{
    return static_cast<int16_t>(std::clamp<int64_t>(value, -kTranslateLimit, kTranslateLimit));
}

// Below this many boxes a comparison sort is as fast as the radix sort's passes.
constexpr size_t kRadixSortMinimum = 256;

// The box's top, then its left edge, as one unsigned key in the same order.
uint32_t topLeftKey(const Region::Box& box)
{
    // The sign bit flipped: -32768..32767 becomes 0..65535 in order.
    return (uint32_t{static_cast<uint16_t>(box.y1) ^ 0x8000u} << 16) |
           (static_cast<uint16_t>(box.x1) ^ 0x8000u);
}

// Sorts |boxes| by top, then left: a radix sort of one byte of the key a pass, passes whose byte
// is the same in every box skipped, through |scratch| of |count| boxes. Linear where a comparison
// sort is not.
void sortByTopAndLeft(Region::Box* boxes, Region::Box* scratch, size_t count)
{
    if (count < kRadixSortMinimum)
    {
        std::sort(boxes, boxes + count, [](const Region::Box& a, const Region::Box& b) {
            return topLeftKey(a) < topLeftKey(b);
        });
        return;
    }
    Region::Box* from = boxes;
    Region::Box* to = scratch;
    for (int shift = 0; shift < 32; shift += 8)
    {
        size_t counts[256] = {};
        for (size_t i = 0; i < count; ++i)
            ++counts[(topLeftKey(from[i]) >> shift) & 0xff];
        if (counts[(topLeftKey(from[0]) >> shift) & 0xff] == count)
            continue;
        size_t offset = 0;
        for (size_t& bucket : counts)
        {
            const size_t size = bucket;
            bucket = offset;
            offset += size;
        }
        for (size_t i = 0; i < count; ++i)
            to[counts[(topLeftKey(from[i]) >> shift) & 0xff]++] = from[i];
        std::swap(from, to);
    }
    if (from != boxes)
        std::memcpy(boxes, from, count * sizeof(Region::Box));
}

} // namespace

// The two shared blocks: both hold no boxes and are never freed. Their size of 0 is what tells
// them apart from owned blocks.
Region::BoxBlock Region::empty_block_{0, 0};
Region::BoxBlock Region::broken_block_{0, 0};

Region::Region() : extents_{0, 0, 0, 0}, data_(&empty_block_) {}

Region::Region(const Rect& rect) : Region()
{
    addRect(rect);
}

Region::Region(const Region& other) : Region()
{
    copyFrom(other);
}

Region::Region(Region&& other) noexcept : extents_(other.extents_), data_(other.data_)
{
    other.data_ = &empty_block_;
    other.extents_ = {0, 0, 0, 0};
}

Region& Region::operator=(const Region& other)
{
    copyFrom(other);
    return *this;
}

Region& Region::operator=(Region&& other) noexcept
{
    if (this != &other)
    {
        freeOwnedBlock();
        extents_ = other.extents_;
        data_ = other.data_;
        other.data_ = &empty_block_;
        other.extents_ = {0, 0, 0, 0};
    }
    return *this;
}

Region::~Region()
{
    freeOwnedBlock();
}

// static
void Region::setReallocForTesting(ReallocFunction function)
{
    g_realloc = function;
}

int Region::capacityForTesting() const
{
    return data_ ? data_->size : 0;
}

// static
Region::BoxBlock* Region::allocateBlock(BoxBlock* old_block, int32_t boxes)
{
    const size_t bytes = sizeof(BoxBlock) + static_cast<size_t>(boxes) * sizeof(Box);
    void* memory = g_realloc ? g_realloc(old_block, bytes) : std::realloc(old_block, bytes);
    return static_cast<BoxBlock*>(memory);
}

void Region::freeOwnedBlock()
{
    if (ownsBlock())
        std::free(data_);
    data_ = nullptr;
}

void Region::makeBroken()
{
    freeOwnedBlock();
    extents_ = {0, 0, 0, 0};
    data_ = &broken_block_;
}

void Region::takeEmptyBlock()
{
    freeOwnedBlock();
    extents_.x2 = extents_.x1;
    extents_.y2 = extents_.y1;
    data_ = &empty_block_;
}

bool Region::isEmpty() const
{
    return data_ && data_->num_rects == 0;
}

bool Region::isBroken() const
{
    return data_ == &broken_block_;
}

std::span<const Region::Box> Region::boxes() const
{
    if (!data_)
        return std::span<const Box>(&extents_, 1);
    return std::span<const Box>(boxesOf(data_), static_cast<size_t>(data_->num_rects));
}

Rect Region::bounds() const
{
    if (isEmpty())
        return Rect();
    return extents_.toRect();
}

bool Region::equals(const Region& other) const
{
    if (isEmpty() || other.isEmpty())
        return isEmpty() && other.isEmpty();
    if (!(extents_ == other.extents_))
        return false;
    std::span<const Box> a = boxes();
    std::span<const Box> b = other.boxes();
    return std::equal(a.begin(), a.end(), b.begin(), b.end());
}

void Region::clear()
{
    takeEmptyBlock();
}

bool Region::copyFrom(const Region& other)
{
    if (this == &other)
        return true;

    extents_ = other.extents_;
    if (!other.data_ || !other.data_->size)
    {
        freeOwnedBlock();
        data_ = other.data_;
        // A broken source makes a broken copy, and that is a failure like any other operation
        // on a broken operand.
        return !other.isBroken();
    }

    const int32_t count = other.data_->num_rects;
    if (!ownsBlock() || data_->size < count)
    {
        freeOwnedBlock();
        data_ = allocateBlock(nullptr, count);
        if (!data_)
        {
            makeBroken();
            return false;
        }
        data_->size = count;
    }
    data_->num_rects = count;
    std::memcpy(boxesOf(data_), boxesOf(other.data_), static_cast<size_t>(count) * sizeof(Box));
    return true;
}

bool Region::growBy(int32_t n)
{
    if (!data_)
    {
        BoxBlock* block = allocateBlock(nullptr, n + 1);
        if (!block)
        {
            makeBroken();
            return false;
        }
        block->size = n + 1;
        block->num_rects = 1;
        boxesOf(block)[0] = extents_;
        data_ = block;
        return true;
    }

    if (!data_->size)
    {
        BoxBlock* block = allocateBlock(nullptr, n);
        if (!block)
        {
            makeBroken();
            return false;
        }
        block->size = n;
        block->num_rects = 0;
        data_ = block;
        return true;
    }

    if (n == 1)
        n = data_->num_rects <= kDoublingLimit ? std::max(data_->num_rects, 1) : kLinearGrowth;

    const int32_t new_size = data_->num_rects + n;
    BoxBlock* block = allocateBlock(data_, new_size);
    if (!block)
    {
        makeBroken();
        return false;
    }
    block->size = new_size;
    data_ = block;
    return true;
}

bool Region::appendBox(int x1, int y1, int x2, int y2)
{
    if (!data_ || data_->num_rects >= data_->size)
    {
        if (!growBy(1))
            return false;
    }
    boxesOf(data_)[data_->num_rects++] = {static_cast<int16_t>(x1), static_cast<int16_t>(y1),
                                          static_cast<int16_t>(x2), static_cast<int16_t>(y2)};
    return true;
}

void Region::setExtentsFromBoxes()
{
    if (!data_)
        return;
    if (!data_->size)
    {
        extents_.x2 = extents_.x1;
        extents_.y2 = extents_.y1;
        return;
    }

    const Box* box = boxesOf(data_);
    const Box* end = box + data_->num_rects;
    extents_.y1 = box->y1;
    extents_.y2 = (end - 1)->y2;
    extents_.x1 = box->x1;
    extents_.x2 = box->x2;
    for (; box != end; ++box)
    {
        extents_.x1 = std::min(extents_.x1, box->x1);
        extents_.x2 = std::max(extents_.x2, box->x2);
    }
}

// Merges the band that starts at |cur_band| into the band before it when the two touch
// vertically and have identical x spans; otherwise the current band becomes the previous one.
void Region::coalesce(int* prev_band, int cur_band)
{
    Box* boxes = boxesOf(data_);
    const int end = data_->num_rects;
    const int cur_count = end - cur_band;

    if (cur_count <= 0)
        return;

    if (*prev_band >= 0)
    {
        const int prev_count = cur_band - *prev_band;
        Box* prev = boxes + *prev_band;
        Box* cur = boxes + cur_band;
        if (prev_count == cur_count && prev->y2 == cur->y1)
        {
            bool same_spans = true;
            for (int i = 0; i < cur_count; ++i)
            {
                if (prev[i].x1 != cur[i].x1 || prev[i].x2 != cur[i].x2)
                {
                    same_spans = false;
                    break;
                }
            }
            if (same_spans)
            {
                const int16_t new_y2 = cur->y2;
                for (int i = 0; i < prev_count; ++i)
                    prev[i].y2 = new_y2;
                data_->num_rects = cur_band;
                return;
            }
        }
    }
    *prev_band = cur_band;
}

void Region::appendNonOverlapped(const Box* r, const Box* r_end, int y1, int y2)
{
    for (; r != r_end; ++r)
    {
        if (!appendBox(r->x1, y1, r->x2, y2))
            return;
    }
}

void Region::finishBandedOp()
{
    const int32_t count = data_->num_rects;
    if (count == 0)
    {
        freeOwnedBlock();
        data_ = &empty_block_;
        extents_.x2 = extents_.x1;
        extents_.y2 = extents_.y1;
        return;
    }
    if (count == 1)
    {
        extents_ = boxesOf(data_)[0];
        freeOwnedBlock();
        return;
    }
    if (count * 2 < data_->size && data_->size > kShrinkThreshold)
    {
        BoxBlock* block = allocateBlock(data_, count);
        if (block)
        {
            block->size = count;
            data_ = block;
        }
    }
}

bool Region::bandedOp(const Region& reg1, const Region& reg2, OverlapFunction overlap,
                      bool append_non1, bool append_non2)
{
    if (reg1.isBroken() || reg2.isBroken())
    {
        makeBroken();
        return false;
    }

    // A region without a block is a list of its one box. Copies keep the boxes readable while
    // this region's own storage changes below.
    const Box single1 = reg1.extents_;
    const Box single2 = reg2.extents_;
    const Box* r1 = reg1.data_ ? boxesOf(reg1.data_) : &single1;
    const Box* r1_end = r1 + (reg1.data_ ? reg1.data_->num_rects : 1);
    const Box* r2 = reg2.data_ ? boxesOf(reg2.data_) : &single2;
    const Box* r2_end = r2 + (reg2.data_ ? reg2.data_->num_rects : 1);
    const int32_t count1 = static_cast<int32_t>(r1_end - r1);
    const int32_t count2 = static_cast<int32_t>(r2_end - r2);

    // When this region is an operand its boxes are still being read: keep its block aside and
    // build the result in a new one.
    BoxBlock* old_block = nullptr;
    if ((this == &reg1 && count1 > 1) || (this == &reg2 && count2 > 1))
    {
        old_block = data_;
        data_ = &empty_block_;
    }
    else if (ownsBlock())
    {
        data_->num_rects = 0;
    }

    const int32_t needed = 2 * std::max(count1, count2);
    if (!ownsBlock() || data_->size < needed)
    {
        BoxBlock* block = allocateBlock(ownsBlock() ? data_ : nullptr, needed);
        if (!block)
        {
            makeBroken();
            std::free(old_block);
            return false;
        }
        block->size = needed;
        data_ = block;
    }
    data_->num_rects = 0;

    auto band_end = [](const Box* r, const Box* end) {
        const Box* next = r;
        while (next != end && next->y1 == r->y1)
            ++next;
        return next;
    };

    int prev_band = -1;
    int ybot = std::min(r1->y1, r2->y1);
    bool ok = true;

    while (ok && r1 != r1_end && r2 != r2_end)
    {
        const Box* r1_band_end = band_end(r1, r1_end);
        const Box* r2_band_end = band_end(r2, r2_end);
        int ytop;

        // The part of one band that lies above the other band.
        if (r1->y1 < r2->y1)
        {
            const int top = std::max<int>(r1->y1, ybot);
            const int bot = std::min<int>(r1->y2, r2->y1);
            if (append_non1 && top < bot)
            {
                const int cur_band = data_->num_rects;
                appendNonOverlapped(r1, r1_band_end, top, bot);
                if (isBroken())
                    break;
                coalesce(&prev_band, cur_band);
            }
            ytop = r2->y1;
        }
        else if (r2->y1 < r1->y1)
        {
            const int top = std::max<int>(r2->y1, ybot);
            const int bot = std::min<int>(r2->y2, r1->y1);
            if (append_non2 && top < bot)
            {
                const int cur_band = data_->num_rects;
                appendNonOverlapped(r2, r2_band_end, top, bot);
                if (isBroken())
                    break;
                coalesce(&prev_band, cur_band);
            }
            ytop = r1->y1;
        }
        else
        {
            ytop = r1->y1;
        }

        ybot = std::min(r1->y2, r2->y2);
        if (ybot > ytop)
        {
            const int cur_band = data_->num_rects;
            ok = overlap(this, r1, r1_band_end, r2, r2_band_end, ytop, ybot);
            if (!ok)
                break;
            coalesce(&prev_band, cur_band);
        }

        if (r1->y2 == ybot)
            r1 = r1_band_end;
        if (r2->y2 == ybot)
            r2 = r2_band_end;
    }

    // One list ended: the rest of the other goes in when its flag says so.
    auto append_rest = [&](const Box* r, const Box* end) {
        bool first = true;
        while (r != end && !isBroken())
        {
            const Box* r_band_end = band_end(r, end);
            const int top = first ? std::max<int>(r->y1, ybot) : r->y1;
            first = false;
            if (top < r->y2)
            {
                const int cur_band = data_->num_rects;
                appendNonOverlapped(r, r_band_end, top, r->y2);
                if (isBroken())
                    break;
                coalesce(&prev_band, cur_band);
            }
            r = r_band_end;
        }
    };

    if (ok && !isBroken())
    {
        if (r1 != r1_end && append_non1)
            append_rest(r1, r1_end);
        else if (r2 != r2_end && append_non2)
            append_rest(r2, r2_end);
    }

    std::free(old_block);

    if (!ok || isBroken())
    {
        makeBroken();
        return false;
    }

    finishBandedOp();
    return true;
}

// static
bool Region::unionOverlap(Region* region, const Box* r1, const Box* r1_end, const Box* r2,
                          const Box* r2_end, int y1, int y2)
{
    int x1;
    int x2;

    auto next_box = [&]() -> const Box* {
        if (r1 != r1_end && (r2 == r2_end || r1->x1 < r2->x1))
            return r1++;
        return r2++;
    };

    const Box* first = next_box();
    x1 = first->x1;
    x2 = first->x2;

    while (r1 != r1_end || r2 != r2_end)
    {
        const Box* box = next_box();
        if (box->x1 <= x2)
        {
            x2 = std::max<int>(x2, box->x2);
        }
        else
        {
            if (!region->appendBox(x1, y1, x2, y2))
                return false;
            x1 = box->x1;
            x2 = box->x2;
        }
    }
    return region->appendBox(x1, y1, x2, y2);
}

// static
bool Region::intersectOverlap(Region* region, const Box* r1, const Box* r1_end, const Box* r2,
                              const Box* r2_end, int y1, int y2)
{
    while (r1 != r1_end && r2 != r2_end)
    {
        const int x1 = std::max(r1->x1, r2->x1);
        const int x2 = std::min(r1->x2, r2->x2);
        if (x1 < x2 && !region->appendBox(x1, y1, x2, y2))
            return false;

        if (r1->x2 == r2->x2)
        {
            ++r1;
            ++r2;
        }
        else if (r1->x2 < r2->x2)
        {
            ++r1;
        }
        else
        {
            ++r2;
        }
    }
    return true;
}

// static
bool Region::subtractOverlap(Region* region, const Box* r1, const Box* r1_end, const Box* r2,
                             const Box* r2_end, int y1, int y2)
{
    int x1 = r1->x1;

    auto next_minuend = [&]() {
        ++r1;
        if (r1 != r1_end)
            x1 = r1->x1;
    };

    while (r1 != r1_end && r2 != r2_end)
    {
        if (r2->x2 <= x1)
        {
            // Subtrahend lies wholly to the left of what is left of the minuend.
            ++r2;
        }
        else if (r2->x1 <= x1)
        {
            // Subtrahend covers the left part of the minuend.
            x1 = r2->x2;
            if (x1 >= r1->x2)
                next_minuend();
            else
                ++r2;
        }
        else if (r2->x1 < r1->x2)
        {
            // Subtrahend starts inside the minuend: keep the part to its left.
            if (!region->appendBox(x1, y1, r2->x1, y2))
                return false;
            x1 = r2->x2;
            if (x1 >= r1->x2)
                next_minuend();
            else
                ++r2;
        }
        else
        {
            // Subtrahend starts right of the minuend: keep the rest of the minuend.
            if (r1->x2 > x1 && !region->appendBox(x1, y1, r1->x2, y2))
                return false;
            next_minuend();
        }
    }

    while (r1 != r1_end)
    {
        if (x1 < r1->x2 && !region->appendBox(x1, y1, r1->x2, y2))
            return false;
        next_minuend();
    }
    return true;
}

bool Region::addRect(const Rect& rect)
{
    const Box box{clampTo16(rect.left()), clampTo16(rect.top()), clampTo16(rect.right()),
                  clampTo16(rect.bottom())};
    if (box.x1 >= box.x2 || box.y1 >= box.y2)
        return true;

    if (isBroken())
        return false;
    if (isEmpty())
    {
        freeOwnedBlock();
        extents_ = box;
        return true;
    }

    const Box& last = boxes().back();
    if (box.y1 >= last.y2 || (box.y1 == last.y1 && box.y2 == last.y2 && box.x1 >= last.x1))
        return appendInOrder(box);

    Region other;
    other.extents_ = box;
    other.data_ = nullptr;
    return unionOf(*this, other);
}

// Appends |box|, which lies below the region or in its last band at or right of the band's
// last box, keeping the banded form. The region is sound and not empty.
bool Region::appendInOrder(const Box& box)
{
    Box* last = data_ ? boxesOf(data_) + data_->num_rects - 1 : &extents_;
    const int32_t count = rectCount();

    if (box.y1 >= last->y2)
    {
        // A band of one box that the new box continues downwards grows instead.
        const bool single_box_band = count == 1 || (last - 1)->y1 != last->y1;
        if (single_box_band && box.y1 == last->y2 && box.x1 == last->x1 && box.x2 == last->x2)
        {
            last->y2 = box.y2;
            extents_.y2 = box.y2;
            return true;
        }
        if (!appendBox(box.x1, box.y1, box.x2, box.y2))
            return false;
        extents_.x1 = std::min(extents_.x1, box.x1);
        extents_.x2 = std::max(extents_.x2, box.x2);
        extents_.y2 = box.y2;
        return true;
    }

    // The same band, at or right of its last box.
    if (box.x1 <= last->x2)
    {
        if (box.x2 <= last->x2)
            return true;
        last->x2 = box.x2;
    }
    else if (!appendBox(box.x1, box.y1, box.x2, box.y2))
    {
        return false;
    }
    extents_.x2 = std::max(extents_.x2, box.x2);
    if (!data_)
        return true;

    // The grown band may now equal the band above it.
    const Box* boxes = boxesOf(data_);
    int cur_band = data_->num_rects - 1;
    while (cur_band > 0 && boxes[cur_band - 1].y1 == box.y1)
        --cur_band;
    int prev_band = -1;
    if (cur_band > 0)
    {
        prev_band = cur_band - 1;
        while (prev_band > 0 && boxes[prev_band - 1].y1 == boxes[prev_band].y1)
            --prev_band;
    }
    coalesce(&prev_band, cur_band);
    if (data_->num_rects == 1)
    {
        extents_ = boxes[0];
        freeOwnedBlock();
    }
    return true;
}

// Sweeps |boxes| (sorted by top, then left) from top to bottom into this empty region. The boxes
// that cover the current band are kept in order of their left edges, so that each band's spans
// come out of one pass over them, which also drops the boxes that end with the band; a band
// with the spans of the one just above it extends that one. The region is broken when memory
// ran out.
bool Region::buildFromSorted(std::span<const Box> boxes)
{
    // The covering boxes and the buffer they are merged into with the boxes that start at a
    // band's top; each holds every box at most. Box blocks, so that they fail like any other
    // allocation.
    const int32_t count = static_cast<int32_t>(boxes.size());
    std::unique_ptr<BoxBlock, FreeDeleter> active_block(allocateBlock(nullptr, count));
    std::unique_ptr<BoxBlock, FreeDeleter> spare_block(allocateBlock(nullptr, count));
    if (!active_block || !spare_block || !growBy(std::min(count, kFirstSweepBlock)))
    {
        makeBroken();
        return false;
    }
    Box* active = boxesOf(active_block.get());
    Box* spare = boxesOf(spare_block.get());
    size_t active_count = 0;
    // The lowest bottom of the covering boxes.
    int lowest_bottom = std::numeric_limits<int>::max();
    int prev_band = -1;
    const auto by_left = [](const Box& a, const Box& b) { return a.x1 < b.x1; };

    size_t next = 0;
    int top = boxes[0].y1;
    while (next < boxes.size() || active_count > 0)
    {
        if (active_count == 0)
            top = boxes[next].y1;
        const size_t first_new = next;
        while (next < boxes.size() && boxes[next].y1 == top)
        {
            lowest_bottom = std::min<int>(lowest_bottom, boxes[next].y2);
            ++next;
        }
        if (next > first_new)
        {
            Box* const merged = std::merge(active, active + active_count, boxes.data() + first_new,
                                           boxes.data() + next, spare, by_left);
            active_count = static_cast<size_t>(merged - spare);
            std::swap(active, spare);
        }
        const int bottom =
            next < boxes.size() ? std::min<int>(lowest_bottom, boxes[next].y1) : lowest_bottom;

        const int cur_band = data_->num_rects;
        size_t kept = 0;
        int span_x1 = active[0].x1;
        int span_x2 = active[0].x2;
        lowest_bottom = std::numeric_limits<int>::max();
        for (size_t i = 0; i < active_count; ++i)
        {
            const Box& box = active[i];
            if (box.x1 <= span_x2)
            {
                span_x2 = std::max<int>(span_x2, box.x2);
            }
            else
            {
                if (!appendSweptBox(span_x1, top, span_x2, bottom))
                    return false;
                span_x1 = box.x1;
                span_x2 = box.x2;
            }
            if (box.y2 > bottom)
            {
                active[kept++] = box;
                lowest_bottom = std::min<int>(lowest_bottom, box.y2);
            }
        }
        if (!appendSweptBox(span_x1, top, span_x2, bottom))
            return false;
        coalesce(&prev_band, cur_band);
        active_count = kept;
        top = bottom;
    }
    finishBandedOp();
    setExtentsFromBoxes();
    return true;
}

bool Region::appendSweptBox(int x1, int y1, int x2, int y2)
{
    // Doubling keeps a long sweep linear.
    if (data_->num_rects == data_->size && !growBy(data_->size))
        return false;
    boxesOf(data_)[data_->num_rects++] = {static_cast<int16_t>(x1), static_cast<int16_t>(y1),
                                          static_cast<int16_t>(x2), static_cast<int16_t>(y2)};
    return true;
}

bool Region::addRects(std::span<const Rect> rects)
{
    if (rects.size() > kMaxRectsPerSlice)
    {
        for (size_t start = 0; start < rects.size(); start += kMaxRectsPerSlice)
        {
            if (!addRects(rects.subspan(start, std::min(kMaxRectsPerSlice, rects.size() - start))))
                return false;
        }
        return true;
    }
    if (isBroken())
        return false;
    if (rects.empty())
        return true;

    // The sorted copy lives in a box block, so that it fails like any other allocation.
    std::unique_ptr<BoxBlock, FreeDeleter> scratch(
        allocateBlock(nullptr, static_cast<int32_t>(rects.size())));
    if (!scratch)
    {
        makeBroken();
        return false;
    }

    Box* const sorted = boxesOf(scratch.get());
    size_t count = 0;
    for (const Rect& rect : rects)
    {
        const Box box{clampTo16(rect.left()), clampTo16(rect.top()), clampTo16(rect.right()),
                      clampTo16(rect.bottom())};
        if (box.x1 < box.x2 && box.y1 < box.y2)
            sorted[count++] = box;
    }
    if (count == 0)
        return true;

    // Top to bottom, then left to right, as the sweep takes them. A region's own boxes, and the
    // differ's rows of blocks, are in this order already.
    if (!std::is_sorted(sorted, sorted + count,
                        [](const Box& a, const Box& b) { return topLeftKey(a) < topLeftKey(b); }))
    {
        std::unique_ptr<BoxBlock, FreeDeleter> sort_scratch(
            allocateBlock(nullptr, static_cast<int32_t>(count)));
        if (!sort_scratch)
        {
            makeBroken();
            return false;
        }
        sortByTopAndLeft(sorted, boxesOf(sort_scratch.get()), count);
    }

    Region built;
    if (!built.buildFromSorted(std::span<const Box>(sorted, count)))
    {
        makeBroken();
        return false;
    }
    if (isEmpty())
    {
        *this = std::move(built);
        return true;
    }
    return unionOf(*this, built);
}

bool Region::intersectWithRect(const Rect& rect)
{
    const Box box{clampTo16(rect.left()), clampTo16(rect.top()), clampTo16(rect.right()),
                  clampTo16(rect.bottom())};
    if (box.x1 >= box.x2 || box.y1 >= box.y2)
    {
        if (isBroken())
            return false;
        clear();
        return true;
    }

    Region other;
    other.extents_ = box;
    other.data_ = nullptr;
    return intersectionOf(*this, other);
}

bool Region::unionOf(const Region& a, const Region& b)
{
    if (&a == &b)
        return copyFrom(a);

    if (a.isEmpty())
    {
        if (a.isBroken())
        {
            makeBroken();
            return false;
        }
        return copyFrom(b);
    }

    if (b.isEmpty())
    {
        if (b.isBroken())
        {
            makeBroken();
            return false;
        }
        return copyFrom(a);
    }

    auto contains = [](const Box& outer, const Box& inner) {
        return outer.x1 <= inner.x1 && outer.y1 <= inner.y1 && outer.x2 >= inner.x2 &&
               outer.y2 >= inner.y2;
    };

    if (!a.data_ && contains(a.extents_, b.extents_))
        return copyFrom(a);
    if (!b.data_ && contains(b.extents_, a.extents_))
        return copyFrom(b);

    const Box extents{
        std::min(a.extents_.x1, b.extents_.x1), std::min(a.extents_.y1, b.extents_.y1),
        std::max(a.extents_.x2, b.extents_.x2), std::max(a.extents_.y2, b.extents_.y2)};

    if (!bandedOp(a, b, &Region::unionOverlap, true, true))
        return false;

    if (data_)
        extents_ = extents;
    return true;
}

bool Region::intersectionOf(const Region& a, const Region& b)
{
    auto overlaps = [](const Box& r, const Box& s) {
        return r.x2 > s.x1 && r.x1 < s.x2 && r.y2 > s.y1 && r.y1 < s.y2;
    };
    auto contains = [](const Box& outer, const Box& inner) {
        return outer.x1 <= inner.x1 && outer.y1 <= inner.y1 && outer.x2 >= inner.x2 &&
               outer.y2 >= inner.y2;
    };

    if (a.isEmpty() || b.isEmpty() || !overlaps(a.extents_, b.extents_))
    {
        const bool broken = a.isBroken() || b.isBroken();
        freeOwnedBlock();
        extents_.x2 = extents_.x1;
        extents_.y2 = extents_.y1;
        data_ = broken ? &broken_block_ : &empty_block_;
        return !broken;
    }

    if (!a.data_ && !b.data_)
    {
        const Box box{
            std::max(a.extents_.x1, b.extents_.x1), std::max(a.extents_.y1, b.extents_.y1),
            std::min(a.extents_.x2, b.extents_.x2), std::min(a.extents_.y2, b.extents_.y2)};
        freeOwnedBlock();
        extents_ = box;
        return true;
    }

    if (!b.data_ && contains(b.extents_, a.extents_))
        return copyFrom(a);
    if (!a.data_ && contains(a.extents_, b.extents_))
        return copyFrom(b);
    if (&a == &b)
        return copyFrom(a);

    if (!bandedOp(a, b, &Region::intersectOverlap, false, false))
        return false;

    setExtentsFromBoxes();
    return true;
}

bool Region::subtract(const Region& other)
{
    auto overlaps = [](const Box& r, const Box& s) {
        return r.x2 > s.x1 && r.x1 < s.x2 && r.y2 > s.y1 && r.y1 < s.y2;
    };

    if (isEmpty() || other.isEmpty() || !overlaps(extents_, other.extents_))
    {
        if (other.isBroken())
        {
            makeBroken();
            return false;
        }
        return !isBroken();
    }

    if (this == &other)
    {
        takeEmptyBlock();
        return true;
    }

    if (!bandedOp(*this, other, &Region::subtractOverlap, true, false))
        return false;

    setExtentsFromBoxes();
    return true;
}

void Region::translate(int32_t dx, int32_t dy)
{
    if (isBroken())
        return;

    // 64-bit sums: any offset is accepted, however far it moves the region.
    const int64_t x1 = int64_t{extents_.x1} + dx;
    const int64_t y1 = int64_t{extents_.y1} + dy;
    const int64_t x2 = int64_t{extents_.x2} + dx;
    const int64_t y2 = int64_t{extents_.y2} + dy;

    constexpr int64_t limit = kTranslateLimit;

    if (x1 >= -limit && y1 >= -limit && x2 <= limit && y2 <= limit)
    {
        extents_ = {static_cast<int16_t>(x1), static_cast<int16_t>(y1), static_cast<int16_t>(x2),
                    static_cast<int16_t>(y2)};
        if (data_ && data_->num_rects)
        {
            Box* box = boxesOf(data_);
            for (Box* end = box + data_->num_rects; box != end; ++box)
            {
                box->x1 = static_cast<int16_t>(box->x1 + dx);
                box->y1 = static_cast<int16_t>(box->y1 + dy);
                box->x2 = static_cast<int16_t>(box->x2 + dx);
                box->y2 = static_cast<int16_t>(box->y2 + dy);
            }
        }
        return;
    }

    auto wholly_outside = [](int64_t bx1, int64_t by1, int64_t bx2, int64_t by2) {
        return bx2 < -limit || by2 < -limit || bx1 > limit || by1 > limit;
    };

    if (wholly_outside(x1, y1, x2, y2))
    {
        freeOwnedBlock();
        extents_ = {clampToLimit(x1), clampToLimit(y1), clampToLimit(x1), clampToLimit(y1)};
        data_ = &empty_block_;
        return;
    }

    extents_ = {clampToLimit(x1), clampToLimit(y1), clampToLimit(x2), clampToLimit(y2)};

    if (!data_ || !data_->num_rects)
    {
        if (!data_ && (extents_.x1 >= extents_.x2 || extents_.y1 >= extents_.y2))
            takeEmptyBlock();
        return;
    }

    Box* boxes = boxesOf(data_);
    int kept = 0;
    for (int i = 0; i < data_->num_rects; ++i)
    {
        const int64_t bx1 = int64_t{boxes[i].x1} + dx;
        const int64_t by1 = int64_t{boxes[i].y1} + dy;
        const int64_t bx2 = int64_t{boxes[i].x2} + dx;
        const int64_t by2 = int64_t{boxes[i].y2} + dy;
        if (wholly_outside(bx1, by1, bx2, by2))
            continue;
        Box clamped{clampToLimit(bx1), clampToLimit(by1), clampToLimit(bx2), clampToLimit(by2)};
        // A box that only touches the limit has nothing left inside.
        if (clamped.x1 >= clamped.x2 || clamped.y1 >= clamped.y2)
            continue;
        boxes[kept++] = clamped;
    }

    if (kept == data_->num_rects)
        return;

    data_->num_rects = kept;
    if (kept == 0)
    {
        takeEmptyBlock();
    }
    else if (kept == 1)
    {
        extents_ = boxes[0];
        freeOwnedBlock();
    }
    else
    {
        setExtentsFromBoxes();
    }
}

} // namespace base
