/*
 * Tests frames over shared-memory blocks with a recording delegate, whose lists of created and
 * destroyed ids show when a block begins and ends. One test follows ownership from the frame into
 * two views. The other opens a block again by its id and attaches frames of several sizes to it.
 */
#include "base/desktop/shared_memory_frame.h"

#include "base/desktop/shared_frame.h"
#include "base/desktop/test/recording_shared_memory_delegate.h"
#include "base/ipc/shared_memory.h"
#include "base/ipc/shared_memory_factory.h"

#include <gtest/gtest.h>

#include <vector>

namespace base {
namespace {

using RecordingDelegate = test::RecordingSharedMemoryDelegate;

TEST(SharedMemoryFrameTest, OwnsItsBlockThroughSharedViews)
{
    RecordingDelegate delegate;
    SharedMemoryFactory factory(&delegate);

    auto frame = SharedMemoryFrame::create(Size(64, 32), PixelFormat::ARGB(), &factory);
    ASSERT_TRUE(frame);
    ASSERT_EQ(delegate.created.size(), 1u);
    SharedMemoryBase* block = frame->sharedMemory();
    ASSERT_TRUE(block);
    EXPECT_EQ(block->id(), delegate.created[0]);
    EXPECT_EQ(frame->frameData(), block->data());
    EXPECT_EQ(frame->stride(), 64 * 4);
    // A new block is zero-filled, margin included.
    const size_t bytes = Frame::calcMemorySize(Size(64, 32), 4);
    EXPECT_EQ(frame->frameData()[0], 0);
    EXPECT_EQ(frame->frameData()[bytes - 1], 0);

    // Views report the block; only the last one's end destroys frame and block.
    std::unique_ptr<SharedFrame> view = SharedFrame::create(std::move(frame));
    std::unique_ptr<SharedFrame> second = view->share();
    EXPECT_EQ(view->sharedMemory(), block);
    EXPECT_EQ(second->sharedMemory(), block);
    // The second view still holds a reference, so the block must outlive the first.
    view.reset();
    EXPECT_TRUE(delegate.destroyed.empty());
    second.reset();
    EXPECT_EQ(delegate.destroyed, delegate.created);

    // The size is refused before the factory is asked, so no second id is recorded.
    EXPECT_FALSE(SharedMemoryFrame::create(Size(-1, 5), PixelFormat::ARGB(), &factory));
    EXPECT_EQ(delegate.created.size(), 1u);
}

TEST(SharedMemoryFrameTest, AttachChecksTheBlockSize)
{
    RecordingDelegate delegate;
    SharedMemoryFactory factory(&delegate);
    auto frame = SharedMemoryFrame::create(Size(100, 50), PixelFormat::ARGB(), &factory);
    ASSERT_TRUE(frame);
    frame->frameData()[5] = 42;
    const int id = frame->sharedMemory()->id();

    struct Case
    {
        Size size;
        bool accepted;
    };
    // The block was made for 100 × 50 but has a margin: it holds at least 356 × 306 × 4 = 435744
    // bytes and fewer than 357 × 306 × 4 = 436968.
    const Case cases[] = {
        {Size(100, 50), true},     {Size(356, 306), true}, // the whole block, margin included
        {Size(357, 306), false},                           // one column more than the block holds
        {Size(5000, 5000), false}, {Size(-100, 50), false},
    };
    for (const Case& c : cases)
    {
        // Each case opens its own mapping because attach takes the block over, even when it
        // refuses it.
        std::unique_ptr<SharedMemory> opened = SharedMemory::open(id, {});
        ASSERT_TRUE(opened);
        // Read before the call, since |opened| may already be moved from when the other arguments
        // are evaluated.
        const size_t block_size = opened->size();
        auto attached =
            SharedMemoryFrame::attach(c.size, PixelFormat::ARGB(), std::move(opened), block_size);
        EXPECT_EQ(static_cast<bool>(attached), c.accepted) << c.size;
        if (attached)
        {
            // The marker written through the first frame shows that both frames see the same
            // memory.
            EXPECT_EQ(attached->frameData()[5], 42);
        }
    }
}

} // namespace
} // namespace base
