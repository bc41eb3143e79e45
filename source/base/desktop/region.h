#ifndef BASE_DESKTOP_REGION_H
#define BASE_DESKTOP_REGION_H

#include "base/desktop/rect.h"

#include <cstddef>
#include <cstdint>
#include <span>

namespace base {

// A set of pixels kept as non-overlapping rectangles with 16-bit coordinates in y-x banded form:
// rectangles are grouped into bands of equal top and bottom, bands run top to bottom and the
// rectangles of a band left to right, so walking the rectangles visits the region in that order.
//
// Operations that may allocate return false when memory ran out; the region is then "broken":
// it reads as empty and every operation that takes it as an operand fails in turn, until it is
// cleared or assigned from a sound region. Callers that do not care may ignore the results.
//
// Coordinates outside the 16-bit range are clamped to it.
class Region
{
public:
    // x2 and y2 are exclusive.
    struct Box
    {
        int16_t x1;
        int16_t y1;
        int16_t x2;
        int16_t y2;

        bool operator==(const Box& other) const = default;
        Rect toRect() const { return Rect(x1, y1, x2, y2); }
    };

    Region();
    explicit Region(const Rect& rect);
    Region(const Region& other);
    Region(Region&& other) noexcept;
    Region& operator=(const Region& other);
    Region& operator=(Region&& other) noexcept;
    ~Region();

    // Deep copy; copying a region onto itself does nothing. False when |other| is broken (the
    // copy is broken too) or memory ran out.
    bool copyFrom(const Region& other);
    void clear();

    // Unions one rectangle into the region; an empty rectangle changes nothing. A rectangle that
    // lies below the region, or to the right within its last band, is appended in place (the
    // order in which a region's own rectangles are walked); any other costs a full union.
    bool addRect(const Rect& rect);
    // Unions many rectangles at once, with the same result as adding them one by one: they are
    // sorted by top and left (rectangles in raster order, as the differ gives them, need no
    // sort) and swept from top to bottom, each band's spans made from the rectangles that cover
    // it. O(n log n) for n rectangles plus, for each band, the rectangles that cover it: linear
    // for rectangles that do not overlap, and at worst n per band for n tall rectangles that all
    // overlap.
    bool addRects(std::span<const Rect> rects);
    bool addRegion(const Region& other) { return unionOf(*this, other); }
    // An empty rectangle empties the region.
    bool intersectWithRect(const Rect& rect);

    // this = a ∪ b; this = a ∩ b. Either operand may be this region.
    bool unionOf(const Region& a, const Region& b);
    bool intersectionOf(const Region& a, const Region& b);
    // this = this − other.
    bool subtract(const Region& other);

    // Moves the region; parts that leave -32767..32767 are cut off.
    void translate(int32_t dx, int32_t dy);

    bool isEmpty() const;
    bool isBroken() const;
    bool equals(const Region& other) const;

    // The bounding rectangle (empty for an empty region).
    Rect bounds() const;
    int rectCount() const { return static_cast<int>(boxes().size()); }

    // The rectangles in banded order. Valid until the region is next changed.
    std::span<const Box> boxes() const;

    // Walks the rectangles: for (Region::Iterator it(region); !it.isAtEnd(); it.advance()).
    class Iterator
    {
    public:
        explicit Iterator(const Region& region) : boxes_(region.boxes()) {}
        bool isAtEnd() const { return index_ >= boxes_.size(); }
        void advance() { ++index_; }
        Rect rect() const { return boxes_[index_].toRect(); }

    private:
        std::span<const Box> boxes_;
        size_t index_ = 0;
    };

    // Replaces the heap reallocation used for box blocks (null restores realloc), so tests can
    // make allocations fail.
    using ReallocFunction = void* (*)(void* ptr, size_t size);
    static void setReallocForTesting(ReallocFunction function);

    // Boxes the block can hold without reallocating (0 without an owned block).
    int capacityForTesting() const;

private:
    struct BoxBlock
    {
        int32_t size;
        int32_t num_rects;
    };

    using OverlapFunction = bool (*)(Region* region, const Box* r1, const Box* r1_end,
                                     const Box* r2, const Box* r2_end, int y1, int y2);

    static Box* boxesOf(BoxBlock* block) { return reinterpret_cast<Box*>(block + 1); }
    static const Box* boxesOf(const BoxBlock* block)
    {
        return reinterpret_cast<const Box*>(block + 1);
    }
    static BoxBlock* allocateBlock(BoxBlock* old_block, int32_t boxes);

    bool ownsBlock() const { return data_ && data_->size > 0; }
    void freeOwnedBlock();
    void makeBroken();
    void takeEmptyBlock();
    bool growBy(int32_t n);
    bool appendBox(int x1, int y1, int x2, int y2);
    bool appendInOrder(const Box& box);
    bool buildFromSorted(std::span<const Box> boxes);
    bool appendSweptBox(int x1, int y1, int x2, int y2);
    void setExtentsFromBoxes();
    void finishBandedOp();
    bool bandedOp(const Region& reg1, const Region& reg2, OverlapFunction overlap, bool append_non1,
                  bool append_non2);
    void coalesce(int* prev_band, int cur_band);
    void appendNonOverlapped(const Box* r, const Box* r_end, int y1, int y2);

    static bool unionOverlap(Region* region, const Box* r1, const Box* r1_end, const Box* r2,
                             const Box* r2_end, int y1, int y2);
    static bool intersectOverlap(Region* region, const Box* r1, const Box* r1_end, const Box* r2,
                                 const Box* r2_end, int y1, int y2);
    static bool subtractOverlap(Region* region, const Box* r1, const Box* r1_end, const Box* r2,
                                const Box* r2_end, int y1, int y2);

    static BoxBlock empty_block_;
    static BoxBlock broken_block_;

    Box extents_;
    // Null: the region is exactly |extents_|.
    BoxBlock* data_;
};

} // namespace base

#endif // BASE_DESKTOP_REGION_H
