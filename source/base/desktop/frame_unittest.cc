/*
 * Tests the parts that frames have in common: the buffer size calculation, the two heap-backed
 * kinds, the copying of frame information and the shared views. The size table covers both
 * accepted and refused input, and the heap tests then check that the factories follow it. The last
 * test uses a small frame that raises a flag when destroyed, which shows when the last shared view
 * lets go of it.
 */
#include "base/desktop/frame_aligned.h"
#include "base/desktop/frame_simple.h"
#include "base/desktop/shared_frame.h"

#include <gtest/gtest.h>

#include <cstdint>

namespace base {
namespace {

TEST(FrameTest, BufferSizes)
{
    struct Case
    {
        Size size;
        int bytes_per_pixel;
        size_t expected;
    };
    // The first row is (1920 + 256) × (1080 + 256) × 4. An empty side is accepted and still gets
    // its margin. The 23000 × 23000 row has legal sides but needs 23256 × 23256 × 4 = 2163366144
    // bytes, just over the limit of 2147483647, so it tests the buffer limit apart from the side
    // limit.
    const Case cases[] = {
        {Size(1920, 1080), 4, 11628544},
        {Size(0, 10), 4, 256 * 266 * 4},
        {Size(10, 0), 2, 266 * 256 * 2},
        {Size(800, 600), 1, 1056 * 856},
        {Size(16000, 16000), 4, 16256ull * 16256 * 4},
        // Refused: negative sides, sides beyond the region range, buffers beyond 2^31 - 1 that
        // would wrap in 32-bit arithmetic, pixel sizes that make no sense.
        {Size(-1, 10), 4, 0},
        {Size(10, -300), 4, 0},
        {Size(32768, 1), 1, 0},
        {Size(32767, 32767), 4, 0},
        {Size(23000, 23000), 4, 0},
        {Size(100, 100), 0, 0},
        {Size(100, 100), 5, 0},
    };
    for (const Case& c : cases)
    {
        // The streamed size and pixel size tell which row failed.
        EXPECT_EQ(Frame::calcMemorySize(c.size, c.bytes_per_pixel), c.expected)
            << c.size << " × " << c.bytes_per_pixel;
    }
}

TEST(FrameTest, AllocatingKinds)
{
    // Pictures with an empty side must work like others: their stride may be 0, but the buffer is
    // not empty.
    for (const Size& size : {Size(1920, 1080), Size(0, 7), Size(7, 0)})
    {
        auto simple = FrameSimple::create(size, PixelFormat::ARGB());
        ASSERT_TRUE(simple);
        EXPECT_EQ(simple->stride(), size.width() * 4);
        EXPECT_TRUE(simple->constUpdatedRegion().isEmpty());
        EXPECT_EQ(simple->topLeft(), Point(0, 0));
        EXPECT_EQ(simple->capturerType(), 0);
        EXPECT_EQ(simple->sharedMemory(), nullptr);
        // The whole buffer, margin included, is writable.
        const size_t bytes = Frame::calcMemorySize(size, 4);
        simple->frameData()[bytes - 1] = 1;

        auto aligned = FrameAligned::create(size, PixelFormat::RGB565());
        ASSERT_TRUE(aligned);
        // 32 is FrameAligned::kAlignment; a plain heap block need not meet it.
        EXPECT_EQ(reinterpret_cast<uintptr_t>(aligned->frameData()) % 32, 0u);
        EXPECT_EQ(aligned->stride(), size.width() * 2);
        aligned->frameData()[Frame::calcMemorySize(size, 2) - 1] = 1;
    }

    EXPECT_FALSE(FrameSimple::create(Size(40000, 40000), PixelFormat::ARGB()));
    EXPECT_FALSE(FrameAligned::create(Size(-5, 5), PixelFormat::ARGB()));
    // The size is fine here; the refusal comes from the default format, whose bytes per pixel fall
    // outside 1 to 4.
    EXPECT_FALSE(FrameSimple::create(Size(5, 5), PixelFormat()));
}

// The frames differ in size on purpose, to show that the copy carries the information and leaves
// the picture's shape alone.
TEST(FrameTest, CopyFrameInfo)
{
    auto a = FrameSimple::create(Size(100, 100), PixelFormat::ARGB());
    auto b = FrameSimple::create(Size(50, 50), PixelFormat::ARGB());
    a->updatedRegion()->addRect(Rect(1, 2, 30, 40));
    a->setTopLeft(Point(-1920, 0));
    a->setCapturerType(3);
    a->setCaptureTime(123456789);

    // Copying from itself must keep the region; a copy that emptied its target first would lose
    // it.
    a->copyFrameInfoFrom(*a);
    EXPECT_TRUE(a->constUpdatedRegion().equals(Region(Rect(1, 2, 30, 40))));

    b->copyFrameInfoFrom(*a);
    EXPECT_TRUE(b->constUpdatedRegion().equals(a->constUpdatedRegion()));
    EXPECT_EQ(b->topLeft(), Point(-1920, 0));
    EXPECT_EQ(b->capturerType(), 3);
    EXPECT_EQ(b->captureTime(), 123456789);
    EXPECT_EQ(b->size(), Size(50, 50));
}

// A frame that reports its destruction.
class WatchedFrame : public Frame
{
public:
    // The base constructor runs before storage_ is initialised, which works because it stores the
    // address without reading the pixels.
    explicit WatchedFrame(bool* destroyed)
        : Frame(Size(16, 16), PixelFormat::ARGB(), storage_, nullptr), destroyed_(destroyed)
    {}
    // The flag belongs to the test and must outlive the frame.
    ~WatchedFrame() override { *destroyed_ = true; }

private:
    // Exactly 16 rows of 64 bytes: this frame bypasses calcMemorySize and has no margin, so
    // nothing may write past the picture.
    uint8_t storage_[16 * 16 * 4] = {};
    bool* destroyed_;
};

TEST(FrameTest, SharedViewsKeepTheFrameAlive)
{
    bool destroyed = false;
    auto underlying = std::make_unique<WatchedFrame>(&destroyed);
    // Noted before the move below, after which underlying is null; the views are compared with
    // this address.
    const uint8_t* pixels = underlying->frameData();
    underlying->setCapturerType(3);

    std::unique_ptr<SharedFrame> first = SharedFrame::create(std::move(underlying));
    ASSERT_TRUE(first);
    EXPECT_EQ(first->frameData(), pixels);
    EXPECT_EQ(first->capturerType(), 3);
    // A single view does not count as shared; the call to share() below changes that.
    EXPECT_FALSE(first->isShared());

    // Set before share(), so that the second view has a region to take over.
    first->updatedRegion()->addRect(Rect(0, 0, 4, 4));
    std::unique_ptr<SharedFrame> second = first->share();
    EXPECT_TRUE(first->isShared());
    EXPECT_TRUE(second->constUpdatedRegion().equals(Region(Rect(0, 0, 4, 4))));

    // With the first view gone, the second alone must keep the frame and its pixels alive; the
    // flag may rise when that one goes too.
    first.reset();
    EXPECT_FALSE(destroyed);
    EXPECT_EQ(second->frameData(), pixels);
    second.reset();
    EXPECT_TRUE(destroyed);

    // No frame to wrap gives no view, rather than a view over null.
    EXPECT_FALSE(SharedFrame::create(nullptr));
}

} // namespace
} // namespace base
