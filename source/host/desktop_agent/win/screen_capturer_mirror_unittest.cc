/*
 * Checks the mirror capturer against simulated drivers, whose pixels and lists of changes the
 * tests set by hand. One test is about when the capturer calls itself supported, the other follows
 * reported changes through to the region and pixels of the frame, first for the whole desktop and
 * then for one screen. No driver is found until a test makes one.
 */
#include "host/desktop_agent/win/screen_capturer_mirror.h"

#include "base/desktop/frame.h"
#include "base/desktop/mouse_cursor.h"
#include "base/desktop/test/console_x11_screen_test.h"
#include "base/desktop/test/simulated_mirror_driver.h"
#include "base/test/log_capture.h"
#include "base/win/login_session_win.h"
#include "base/desktop/test/frame_pixel.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>

namespace host {
namespace {

using Driver = base::test::SimulatedMirrorDriver;
using Error = ScreenCapturer::Error;
using base::Rect;
using base::Size;

using base::test::pixelAt;

// A row for the session table: an active session that belongs to the given user.
base::win::LoginSession session(uint32_t id, uid_t uid)
{
    base::win::LoginSession result;
    result.id = id;
    result.connect_state = base::win::WTSActive;
    result.uid = uid;
    return result;
}

using ScreenCapturerMirrorTest = base::test::ConsoleX11ScreenTest;

TEST_F(ScreenCapturerMirrorTest, SupportNeedsADriverAndTheConsoleSession)
{
    {
        base::test::LogCapture log;
        ScreenCapturerMirror capturer;
        EXPECT_FALSE(capturer.isSupported());
    }

    Driver driver(Driver::Kind::kDFMirage, Size(1920, 1080));
    EXPECT_TRUE(ScreenCapturerMirror().isSupported());

    // The console is another user's: this process runs in a remote session.
    ASSERT_TRUE(base::win::writeSessionTable({session(1, getuid() + 1000), session(2, getuid())}));
    base::test::LogCapture log;
    // The driver is still there, so the refusal comes from the session check alone.
    EXPECT_FALSE(ScreenCapturerMirror().isSupported());
    EXPECT_TRUE(log.contains("Mirror driver not supported for RDP sessions"));
}

TEST_F(ScreenCapturerMirrorTest, OnlyReportedChangesOnScreensAreCopied)
{
    // Of both drivers, MV2 is used.
    Driver dfmirage(Driver::Kind::kDFMirage, Size(1920, 1080));
    Driver mv2(Driver::Kind::kMv2, Size(1920, 1080));
    // Each driver holds its own colour, so the green pixel read below shows that MV2 was the
    // source.
    dfmirage.fill(Rect(0, 0, 1920, 1080), 0xFFFF0000);
    mv2.fill(Rect(0, 0, 1920, 1080), 0xFF00FF00);

    // Two screens of different heights side by side: nothing below the lower one is reported.
    ASSERT_TRUE(screen_->setMonitor("left", Rect(0, 0, 960, 1080), true, true));
    ASSERT_TRUE(screen_->setMonitor("right", Rect(960, 0, 1920, 720), false, false));

    ScreenCapturerMirror capturer;
    // The pointer is there before any frame.
    EXPECT_TRUE(capturer.captureCursor());

    Error error = Error::PERMANENT;
    const base::Frame* frame = capturer.captureFrame(&error);
    ASSERT_EQ(error, Error::SUCCEEDED);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->size(), Size(1920, 1080));
    EXPECT_EQ(frame->capturerType(), static_cast<int32_t>(ScreenCapturer::Type::WIN_MIRROR));

    mv2.addChange(Rect(100, 100, 200, 200));
    // Reaches past the right screen, which ends at y = 720; the rows from 720 to 800 are excluded,
    // hence the expected bottom of 720.
    mv2.addChange(Rect(1000, 700, 1100, 800));
    frame = capturer.captureFrame(&error);
    ASSERT_TRUE(frame);
    base::Region expected;
    expected.addRect(Rect(100, 100, 200, 200));
    expected.addRect(Rect(1000, 700, 1100, 720));
    EXPECT_TRUE(frame->constUpdatedRegion().equals(expected))
        << frame->constUpdatedRegion().bounds();
    EXPECT_EQ(pixelAt(*frame, 150, 150), 0xFF00FF00u);
    // Still the black the frame began with: the driver holds green here too, but this point was
    // cut out before the copy.
    EXPECT_EQ(pixelAt(*frame, 1050, 750), 0u);

    // One screen: its own rectangle, nothing left out; the driver is attached for it anew.
    ASSERT_TRUE(capturer.selectScreen(1));
    // The refused ID must leave screen 1 selected, as the size of the next frame proves.
    EXPECT_FALSE(capturer.selectScreen(7));
    frame = capturer.captureFrame(&error);
    ASSERT_TRUE(frame) << static_cast<int>(error);
    EXPECT_EQ(frame->size(), Size(960, 720));
    EXPECT_EQ(frame->topLeft(), base::Point(960, 0));
    // Given in the screen's own coordinates and reported unchanged, as nothing is excluded when
    // one screen is selected.
    mv2.addChange(Rect(0, 700, 20, 720));
    frame = capturer.captureFrame(&error);
    ASSERT_TRUE(frame);
    EXPECT_EQ(frame->constUpdatedRegion().bounds(), Rect(0, 700, 20, 720));
}

} // namespace
} // namespace host
