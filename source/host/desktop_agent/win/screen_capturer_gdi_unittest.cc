/*
 * Runs the capturer against an X server started for each test, and checks frames, pointer shapes
 * and log lines after drawing, rearranging monitors, moving the pointer or killing the server. The
 * fixture supplies a black 1920 × 1080 screen and a new capturer, and capture() checks that the
 * error code agrees with the returned frame. The order of calls matters, because the capturer
 * remembers the last picture and the last pointer shape, and many expectations are about what
 * differs from them.
 */
#include "host/desktop_agent/win/screen_capturer_gdi.h"

#include "base/desktop/frame.h"
#include "base/desktop/mouse_cursor.h"
#include "base/desktop/test/recording_shared_memory_delegate.h"
#include "base/desktop/test/x11_screen.h"
#include "base/ipc/shared_memory_factory.h"
#include "base/test/log_capture.h"

#include <gtest/gtest.h>

#include <X11/Xlib.h>

#include <cstring>

namespace host {
namespace {

using Error = ScreenCapturer::Error;

// Drops the top byte, so that colours compare as plain red, green and blue whatever the copy left
// in the alpha byte.
uint32_t pixelAt(const base::Frame& frame, int x, int y)
{
    uint32_t pixel = 0;
    std::memcpy(&pixel, frame.frameDataAtPos(base::Point(x, y)), 4);
    return pixel & 0xFFFFFF;
}

// Keeps the alpha byte, unlike pixelAt(), because transparency is part of a shape. Rows follow
// each other without padding: in a cursor 8 pixels wide, (7, 2) is at byte (2 * 8 + 7) * 4 = 92.
uint32_t cursorPixel(const base::MouseCursor& cursor, int x, int y)
{
    uint32_t pixel = 0;
    std::memcpy(&pixel, cursor.constImage().data() + (y * cursor.width() + x) * 4, 4);
    return pixel;
}

class ScreenCapturerGdiTest : public testing::Test
{
protected:
    void SetUp() override
    {
        screen_ = base::test::X11Screen::start();
        ASSERT_TRUE(screen_);
        ASSERT_TRUE(screen_->fill(base::Rect(0, 0, 1920, 1080), 0x000000));
        capturer_ = std::make_unique<ScreenCapturerGdi>();
    }

    const base::Frame* capture()
    {
        // A value this capturer does not give, so a code left unwritten fails the check below.
        Error error = Error::PERMANENT;
        const base::Frame* frame = capturer_->captureFrame(&error);
        EXPECT_EQ(error, frame ? Error::SUCCEEDED : Error::TEMPORARY);
        return frame;
    }

    // Declared before the capturer and therefore destroyed after it: the capturer releases its
    // contexts while the server is still there.
    std::unique_ptr<base::test::X11Screen> screen_;
    std::unique_ptr<ScreenCapturerGdi> capturer_;
};

TEST_F(ScreenCapturerGdiTest, DrawingShowsWhereItWasDrawnAndOnlyNearbyBlocksAreUpdated)
{
    base::test::RecordingSharedMemoryDelegate delegate;
    base::SharedMemoryFactory factory(&delegate);
    // Frames on the heap, then in shared memory.
    for (base::SharedMemoryFactory* frame_factory :
         {static_cast<base::SharedMemoryFactory*>(nullptr), &factory})
    {
        SCOPED_TRACE(frame_factory ? "shared memory" : "heap");
        // A new capturer has empty slots, so each round's first frame is made with that round's
        // factory and counts as changed all over.
        capturer_ = std::make_unique<ScreenCapturerGdi>();
        capturer_->setSharedMemoryFactory(frame_factory);
        // Wipes the red rectangle that the round before left on the screen.
        ASSERT_TRUE(screen_->fill(base::Rect(0, 0, 1920, 1080), 0x000000));

        const base::Frame* first = capture();
        ASSERT_TRUE(first);
        EXPECT_EQ(first->size(), base::Size(1920, 1080));
        EXPECT_EQ(first->topLeft(), base::Point(0, 0));
        EXPECT_EQ(first->capturerType(), static_cast<int32_t>(ScreenCapturer::Type::WIN_GDI));
        EXPECT_EQ(first->sharedMemory() != nullptr, frame_factory != nullptr);
        EXPECT_EQ(first->constUpdatedRegion().bounds(), base::Rect(0, 0, 1920, 1080));

        const base::Frame* unchanged = capture();
        ASSERT_TRUE(unchanged);
        // The second capture fills the other slot, which leaves the first frame valid for the
        // comparison.
        EXPECT_NE(unchanged, first);
        EXPECT_TRUE(unchanged->constUpdatedRegion().isEmpty());

        ASSERT_TRUE(screen_->fill(base::Rect(100, 200, 150, 230), 0xFF0000));
        const base::Frame* drawn = capture();
        ASSERT_TRUE(drawn);
        // Right and bottom edges are exclusive: the rectangle covers x from 100 to 149 and y from
        // 200 to 229. The five points lie just inside and just outside it.
        EXPECT_EQ(pixelAt(*drawn, 100, 200), 0xFF0000u);
        EXPECT_EQ(pixelAt(*drawn, 149, 229), 0xFF0000u);
        EXPECT_EQ(pixelAt(*drawn, 99, 200), 0u);
        EXPECT_EQ(pixelAt(*drawn, 150, 229), 0u);
        EXPECT_EQ(pixelAt(*drawn, 100, 230), 0u);
        // The changed 16 × 16 blocks: they cover the rectangle and reach no further.
        const base::Rect bounds = drawn->constUpdatedRegion().bounds();
        EXPECT_TRUE(bounds.containsRect(base::Rect(100, 200, 150, 230))) << bounds;
        // The rectangle rounded out to multiples of 16: 100 down to 96, 200 down to 192, 150 up to
        // 160 and 230 up to 240.
        EXPECT_TRUE(base::Rect(96, 192, 160, 240).containsRect(bounds)) << bounds;

        // The fourth capture overwrites the slot of the unchanged black picture and is compared
        // with the drawn one, so the red rectangle is no longer news.
        EXPECT_TRUE(capture()->constUpdatedRegion().isEmpty());
        // The factory and its delegate are local to this test, so the frames made through them
        // must go before they do, and before the counts below are read.
        capturer_.reset();
    }
    // One segment for each of the two slots, however many captures were made; the heap round adds
    // none.
    EXPECT_EQ(delegate.created.size(), 2u);
    EXPECT_EQ(delegate.destroyed, delegate.created);
}

TEST_F(ScreenCapturerGdiTest, SelectedScreenIsCapturedAlone)
{
    ASSERT_TRUE(screen_->setMonitor("left", base::Rect(0, 0, 960, 1080), true, true));
    ASSERT_TRUE(screen_->setMonitor("right", base::Rect(960, 0, 1920, 1080), false, false));
    // A colour for each half, so that a pixel tells which monitor was copied.
    ASSERT_TRUE(screen_->fill(base::Rect(0, 0, 960, 1080), 0x0000FF));
    ASSERT_TRUE(screen_->fill(base::Rect(960, 0, 1920, 1080), 0x00FF00));
    EXPECT_EQ(capturer_->screenCount(), 2);
    EXPECT_EQ(capturer_->currentScreen(), ScreenCapturer::kFullDesktopScreenId);

    ASSERT_TRUE(capturer_->selectScreen(1));
    EXPECT_EQ(capturer_->currentScreen(), 1);
    const base::Frame* frame = capture();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->size(), base::Size(960, 1080));
    // The frame's place in the desktop is (960, 0), yet its own pixels count from (0, 0).
    EXPECT_EQ(frame->topLeft(), base::Point(960, 0));
    EXPECT_EQ(pixelAt(*frame, 0, 0), 0x00FF00u);
    EXPECT_EQ(pixelAt(*frame, 959, 1079), 0x00FF00u);

    base::test::LogCapture log;
    // The two monitors have the IDs 0 and 1, so 2 is the first one refused, and the selection has
    // to survive that.
    EXPECT_FALSE(capturer_->selectScreen(2));
    EXPECT_TRUE(log.contains("Invalid screen"));
    EXPECT_EQ(capturer_->currentScreen(), 1);

    ASSERT_TRUE(capturer_->selectScreen(ScreenCapturer::kFullDesktopScreenId));
    frame = capture();
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->size(), base::Size(1920, 1080));
    EXPECT_EQ(pixelAt(*frame, 10, 10), 0x0000FFu);
    // Selecting a screen makes the next capture clear both slots, so there is no earlier picture
    // to compare with and everything counts as changed.
    EXPECT_EQ(frame->constUpdatedRegion().bounds(), base::Rect(0, 0, 1920, 1080));
}

TEST_F(ScreenCapturerGdiTest, CursorShapesAndPositions)
{
    // No capture yet: nothing to read the cursor with.
    EXPECT_EQ(capturer_->captureCursor(), nullptr);
    ASSERT_TRUE(capture());

    // A # takes the first colour, a dot the second, and a blank is transparent, as the three
    // pixels below show. The last two numbers are the hot spot.
    ASSERT_TRUE(screen_->defineCursor({"####....", "####....", "####....", "        "}, 0xFF0000,
                                      0x0000FF, 2, 1));
    const base::MouseCursor* cursor = capturer_->captureCursor();
    ASSERT_TRUE(cursor);
    EXPECT_EQ(cursor->size(), base::Size(8, 4));
    EXPECT_EQ(cursor->hotSpot(), base::Point(2, 1));
    EXPECT_EQ(cursor->constDpi(), base::Point(96, 96));
    EXPECT_EQ(cursorPixel(*cursor, 0, 0), 0xFFFF0000u);
    EXPECT_EQ(cursorPixel(*cursor, 7, 2), 0xFF0000FFu);
    EXPECT_EQ(cursorPixel(*cursor, 3, 3) >> 24, 0u);
    // The same shape is not reported again.
    EXPECT_EQ(capturer_->captureCursor(), nullptr);

    XWarpPointer(screen_->connection()->display(), None, screen_->connection()->rootWindow(), 0, 0,
                 0, 0, 1000, 300);
    // Xlib may hold the request in its buffer; without this the pointer could still be read at its
    // old place.
    ASSERT_TRUE(screen_->connection()->sync());
    // A move is not a new shape, hence null. The call is still needed, as it reads the position
    // that cursorPosition() works from.
    EXPECT_EQ(capturer_->captureCursor(), nullptr);
    EXPECT_EQ(capturer_->cursorPosition(), base::Point(1000, 300));

    // An invisible cursor is how X clients hide the pointer: the arrow is shown, once.
    base::test::LogCapture log;
    ASSERT_TRUE(screen_->defineCursor({"  ", "  "}, 0, 0, 0, 0));
    cursor = capturer_->captureCursor();
    ASSERT_TRUE(cursor);
    EXPECT_TRUE(log.contains("No hardware cursor attached. Using default mouse cursor"));
    EXPECT_EQ(cursor->size(), base::Size(32, 32));
    EXPECT_EQ(cursor->hotSpot(), base::Point(0, 0));
    EXPECT_EQ(cursorPixel(*cursor, 0, 0), 0xFF000000u);
    EXPECT_EQ(capturer_->captureCursor(), nullptr);

    // Positions are relative to the selected screen.
    ASSERT_TRUE(screen_->setMonitor("right", base::Rect(960, 0, 1920, 1080), false, false));
    ASSERT_TRUE(capturer_->selectScreen(0));
    ASSERT_TRUE(capture());
    // Called for the position alone. The capture before it has set the screen's rectangle, which
    // starts at x = 960, so 1000 becomes 40.
    capturer_->captureCursor();
    EXPECT_EQ(capturer_->cursorPosition(), base::Point(40, 300));
}

TEST_F(ScreenCapturerGdiTest, DisplayThatGoesAwayGivesTemporaryErrors)
{
    ASSERT_TRUE(capture());
    base::test::LogCapture log;
    screen_->xvfb()->kill();

    // The copy finds the server gone; from then on the virtual screen has no size and no
    // context can be made on it.
    Error error = Error::SUCCEEDED;
    // The error starts as SUCCEEDED, so the check passes only if the failed capture writes its own
    // code.
    EXPECT_EQ(capturer_->captureFrame(&error), nullptr);
    EXPECT_EQ(error, Error::TEMPORARY);
    EXPECT_TRUE(log.contains("BitBlt failed"));
    EXPECT_EQ(capturer_->captureFrame(&error), nullptr);
    EXPECT_EQ(error, Error::TEMPORARY);
    EXPECT_TRUE(log.contains("Desktop rect changed from Rect(0 0 1920 1080) to Rect(0 0 0 0)"));
    EXPECT_TRUE(log.contains("CreateCompatibleDC failed"));
    // The second capture released the desktop context and got no new pair, so there is nothing to
    // read the pointer with.
    EXPECT_EQ(capturer_->captureCursor(), nullptr);
    EXPECT_EQ(capturer_->screenCount(), 0);
}

} // namespace
} // namespace host
