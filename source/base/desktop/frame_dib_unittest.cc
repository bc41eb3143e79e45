/*
 * Checks the bitmap description that FrameDib::create fills in and where the pixels end up. One
 * test uses process-local pixels and reads back the header, masks and palette. The other hands in
 * a shared-memory factory whose delegate records ids, to follow the block from creation to
 * release. Both write the last byte of the buffer, to show that the margin is really there.
 */
#include "base/desktop/frame_dib.h"

#include "base/desktop/test/recording_shared_memory_delegate.h"
#include "base/ipc/shared_memory_base.h"
#include "base/ipc/shared_memory_factory.h"

#include <gtest/gtest.h>

#include <vector>

namespace base {
namespace {

using RecordingDelegate = test::RecordingSharedMemoryDelegate;

TEST(FrameDibTest, BitmapDescription)
{
    // 32 and 16 bits: channel masks; 8 bits: a palette scaled to 0..255.
    auto argb = FrameDib::create(Size(20, 10), PixelFormat::ARGB(), nullptr);
    ASSERT_TRUE(argb);
    const win::BitmapInfoWin& info = argb->bitmap()->info();
    EXPECT_EQ(info.header.size, 40u);
    EXPECT_EQ(info.header.width, 20);
    EXPECT_EQ(info.header.height, -10);
    EXPECT_EQ(info.header.bit_count, 32);
    EXPECT_EQ(info.header.compression, win::BitmapInfoWin::kBitFields);
    // (20 + 256) × (10 + 256) × 4, so the margin is counted here.
    EXPECT_EQ(info.header.size_image, 276u * 266 * 4);
    EXPECT_EQ(info.mask(0), 0x00FF0000u);
    EXPECT_EQ(info.mask(1), 0x0000FF00u);
    EXPECT_EQ(info.mask(2), 0x000000FFu);
    // Just 20 × 4: the margin does not widen the rows.
    EXPECT_EQ(argb->stride(), 80);
    EXPECT_EQ(argb->sharedMemory(), nullptr);
    EXPECT_EQ(argb->frameData(), argb->bitmap()->bits());
    argb->frameData()[Frame::calcMemorySize(Size(20, 10), 4) - 1] = 1;

    auto rgb565 = FrameDib::create(Size(8, 8), PixelFormat::RGB565(), nullptr);
    ASSERT_TRUE(rgb565);
    // Five, six and five bits: 31 << 11, 63 << 5 and 31 << 0.
    EXPECT_EQ(rgb565->bitmap()->info().mask(0), 0xF800u);
    EXPECT_EQ(rgb565->bitmap()->info().mask(1), 0x07E0u);
    EXPECT_EQ(rgb565->bitmap()->info().mask(2), 0x001Fu);

    // Red takes bits 0 to 2, green bits 3 to 5 and blue bits 6 and 7.
    auto bgr233 = FrameDib::create(Size(8, 8), PixelFormat(8, 7, 7, 3, 0, 3, 6), nullptr);
    ASSERT_TRUE(bgr233);
    const win::BitmapInfoWin& palette = bgr233->bitmap()->info();
    EXPECT_EQ(palette.header.compression, win::BitmapInfoWin::kRgb);
    struct Entry
    {
        int index;
        uint8_t red;
        uint8_t green;
        uint8_t blue;
    };
    // 7 fills red alone and 0x38 green alone; 0x40 is blue 1 of 3, hence 255 / 3 = 85.
    const Entry entries[] = {
        {0, 0, 0, 0}, {255, 255, 255, 255}, {7, 255, 0, 0}, {0x38, 0, 255, 0}, {0x40, 0, 0, 85},
    };
    for (const Entry& e : entries)
    {
        EXPECT_EQ(palette.colors[e.index].red, e.red) << e.index;
        EXPECT_EQ(palette.colors[e.index].green, e.green) << e.index;
        EXPECT_EQ(palette.colors[e.index].blue, e.blue) << e.index;
    }

    // A format without channel values gives a black palette rather than a division by zero.
    EXPECT_TRUE(FrameDib::create(Size(4, 4), PixelFormat(8, 0, 0, 0, 0, 0, 0), nullptr));
    // No bitmap of zero width; refused sizes make nothing.
    EXPECT_FALSE(FrameDib::create(Size(0, 4), PixelFormat::ARGB(), nullptr));
    // Fails earlier than the zero width above: 40000 exceeds kMaxSide, while 0 × 4 passes the size
    // check with 266240 bytes and stops at the bitmap.
    EXPECT_FALSE(FrameDib::create(Size(40000, 4), PixelFormat::ARGB(), nullptr));
}

TEST(FrameDibTest, PixelsInSharedMemory)
{
    // Declared before the factory that gets its address, so it outlives it.
    RecordingDelegate delegate;
    SharedMemoryFactory factory(&delegate);
    {
        // The inner scope ends the frame's life, so the release can be checked after it.
        auto frame = FrameDib::create(Size(32, 16), PixelFormat::ARGB(), &factory);
        ASSERT_TRUE(frame);
        ASSERT_EQ(delegate.created.size(), 1u);
        ASSERT_TRUE(frame->sharedMemory());
        EXPECT_EQ(frame->sharedMemory()->id(), delegate.created[0]);
        // The bitmap has no pixels of its own here: they begin at the start of the block.
        EXPECT_EQ(frame->frameData(), frame->sharedMemory()->data());
        frame->frameData()[Frame::calcMemorySize(Size(32, 16), 4) - 1] = 7;
    }
    // The one recorded id must come back, which shows that the frame owned the block and let it
    // go.
    EXPECT_EQ(delegate.destroyed, delegate.created);
}

} // namespace
} // namespace base
