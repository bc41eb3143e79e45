/*
 * Runs the duplication capturer against an X server's screen and, where outputs or failures must
 * be scripted, against a fake backend with queued frames. The pixel tests draw, capture, and
 * compare either with the GDI capturer's frame or with a simulated viewer that copies only changed
 * regions. A scripted backend is installed before the capturer is constructed, and its frames are
 * pushed ahead of the capture that is to take them. The order of captures matters, because two
 * frames alternate and each has to catch up on what the other took.
 */
#include "host/desktop_agent/win/screen_capturer_dxgi.h"

#include "base/desktop/frame.h"
#include "base/desktop/region.h"
#include "base/desktop/test/console_x11_screen_test.h"
#include "base/desktop/test/fake_dxgi_backend.h"
#include "base/desktop/win/dxgi_desktop_backend_win.h"
#include "base/test/log_capture.h"
#include "host/desktop_agent/win/screen_capturer_gdi.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

namespace host {
namespace {

using Backend = base::test::FakeDxgiBackend;
using Error = ScreenCapturer::Error;
using base::Rect;
using base::Size;

// The top byte is masked off, so colours compare as plain RGB whatever it holds: 0xFF00FF00
// becomes 0x00FF00. Copying the four bytes with memcpy asks for no alignment.
uint32_t colourAt(const base::Frame& frame, int x, int y)
{
    uint32_t pixel = 0;
    std::memcpy(&pixel, frame.frameDataAtPos(base::Point(x, y)), 4);
    return pixel & 0xFFFFFF;
}

class ScreenCapturerDxgiTest : public base::test::ConsoleX11ScreenTest
{
protected:
    void SetUp() override
    {
        ConsoleX11ScreenTest::SetUp();
        // A fatal failure in the base SetUp() only returns from that function, so it has to be
        // looked for before screen_ is used.
        if (HasFatalFailure())
            return;
        ASSERT_TRUE(screen_->fill(Rect(0, 0, 1920, 1080), 0x000000));
    }
};

TEST_F(ScreenCapturerDxgiTest, FrameIsTheGdiCapturersAndOnlyDamageIsUpdated)
{
    // The upper half and a rectangle that crosses its lower edge at y = 540 make rows of differing
    // content, so a displaced row shows up in the comparison.
    ASSERT_TRUE(screen_->fill(Rect(0, 0, 1920, 540), 0x3060A0));
    ASSERT_TRUE(screen_->fill(Rect(500, 300, 900, 700), 0xC0C020));

    ScreenCapturerDxgi dxgi;
    ScreenCapturerGdi gdi;
    Error error;
    const base::Frame* frame = dxgi.captureFrame(&error);
    ASSERT_TRUE(frame) << static_cast<int>(error);
    EXPECT_EQ(frame->capturerType(), static_cast<int32_t>(ScreenCapturer::Type::WIN_DXGI));
    // No frame came before this one, so the full screen counts as changed.
    EXPECT_EQ(frame->constUpdatedRegion().bounds(), Rect(0, 0, 1920, 1080));
    const base::Frame* reference = gdi.captureFrame(&error);
    ASSERT_TRUE(reference);
    ASSERT_EQ(frame->size(), reference->size());
    // Going row by row through frameDataAtPos() lets the two frames differ in stride; 1920 pixels
    // make 7680 bytes to compare in each row.
    for (int y = 0; y < frame->size().height(); ++y)
    {
        const base::Point row(0, y);
        ASSERT_EQ(std::memcmp(frame->frameDataAtPos(row), reference->frameDataAtPos(row),
                              static_cast<size_t>(frame->size().width()) * 4),
                  0)
            << "row " << y;
    }

    // The second frame catches up with what the first one took; after that nothing changed.
    ASSERT_TRUE(dxgi.captureFrame(&error));
    // The third capture comes back to the slot of the first, hence the equal pointers below.
    const base::Frame* unchanged = dxgi.captureFrame(&error);
    ASSERT_TRUE(unchanged);
    EXPECT_EQ(unchanged, frame) << "the frames are used in turn";
    EXPECT_TRUE(unchanged->constUpdatedRegion().isEmpty());

    const Rect drawn(100, 200, 150, 230);
    ASSERT_TRUE(screen_->fill(drawn, 0xFF0000));
    const base::Frame* changed = dxgi.captureFrame(&error);
    ASSERT_TRUE(changed);
    const Rect bounds = changed->constUpdatedRegion().bounds();
    EXPECT_TRUE(bounds.containsRect(drawn)) << bounds;
    // The region may exceed the drawing by up to 36 pixels a side: 100 - 36 = 64 on the left, 230
    // + 36 = 266 at the bottom.
    EXPECT_TRUE(Rect(64, 164, 186, 266).containsRect(bounds)) << bounds;
    EXPECT_EQ(colourAt(*changed, 100, 200), 0xFF0000u);
    // One pixel left of the drawing still has the colour of the upper half, so the red begins
    // exactly at x = 100.
    EXPECT_EQ(colourAt(*changed, 99, 200), 0x3060A0u);
}

// Plays a viewer that draws each handed-out frame's changed region into a picture of its own.
class Viewer
{
public:
    // The picture starts as zeros, four bytes a pixel, so a first frame that reports the full
    // screen must be applied before the picture is compared.
    explicit Viewer(const Size& size)
        : size_(size), pixels_(static_cast<size_t>(size.width()) * size.height() * 4)
    {}

    // Copies the frame's changed region; returns whether it held a pixel the viewer lacked.
    bool apply(const base::Frame& frame)
    {
        bool news = false;
        for (base::Region::Iterator it(frame.constUpdatedRegion()); !it.isAtEnd(); it.advance())
        {
            const Rect rect = it.rect();
            for (int y = rect.top(); y < rect.bottom(); ++y)
            {
                const uint8_t* from = frame.frameDataAtPos(base::Point(rect.left(), y));
                uint8_t* to = row(y) + static_cast<size_t>(rect.left()) * 4;
                const size_t bytes = static_cast<size_t>(rect.width()) * 4;
                // The comparison has to come before the copy, which makes both sides equal. Once
                // news is true no more rows are compared, but the copying goes on.
                news = news || std::memcmp(from, to, bytes) != 0;
                std::memcpy(to, from, bytes);
            }
        }
        return news;
    }

    // The first row in which the viewer's picture differs from the frame, or -1.
    int firstRowUnlike(const base::Frame& frame)
    {
        // Looks at full rows and not just the changed region, so a change that the frame did not
        // report is found too.
        for (int y = 0; y < size_.height(); ++y)
        {
            if (std::memcmp(frame.frameDataAtPos(base::Point(0, y)), row(y),
                            static_cast<size_t>(size_.width()) * 4) != 0)
                return y;
        }
        return -1;
    }

private:
    uint8_t* row(int y) { return pixels_.data() + static_cast<size_t>(y) * size_.width() * 4; }

    Size size_;
    std::vector<uint8_t> pixels_;
};

TEST_F(ScreenCapturerDxgiTest, EveryChangeReachesTheViewerOnceAndAStillScreenReportsNothing)
{
    struct Fill
    {
        Rect rect;
        uint32_t rgb;
    };
    struct Scenario
    {
        // An empty step draws nothing. Such steps at the end let both frames catch up with the
        // last fill, which must not show as a new change.
        const char* name;
        // The fills drawn before each capture after the first.
        std::vector<std::vector<Fill>> steps;
    };
    constexpr uint32_t kBackground = 0x204080;
    const Scenario scenarios[] = {
        {"a still screen", {{}, {}, {}, {}}},
        {"drawn again with the same pixels", {{{Rect(100, 100, 500, 400), kBackground}}, {}, {}}},
        {"two changes one frame apart",
         {{{Rect(10, 10, 300, 200), 0xFF0000}}, {{Rect(600, 300, 900, 700), 0x00FF00}}, {}, {}}},
        {"a change in each buffer, the second over the first",
         {{{Rect(100, 100, 400, 400), 0xFF0000}},
          {{Rect(300, 300, 700, 600), 0x00FF00}},
          {{Rect(200, 200, 350, 350), 0x0000FF}},
          {},
          {}}},
        {"the whole screen", {{{Rect(0, 0, 1920, 1080), 0xF0F0F0}}, {}, {}}},
        {"a change under the pointer", {{{Rect(950, 530, 970, 550), 0x00FFFF}}, {}, {}}},
        {"a change less than a block, then back",
         {{{Rect(33, 33, 35, 35), 0x010203}}, {{Rect(33, 33, 35, 35), kBackground}}, {}, {}}},
        {"two changes side by side in one block, one frame apart",
         {{{Rect(100, 100, 108, 116), 0xFF0000}}, {{Rect(108, 100, 116, 116), 0x00FF00}}, {}, {}}},
    };

    for (const Scenario& scenario : scenarios)
    {
        SCOPED_TRACE(scenario.name);
        // The capturer is built after the fill and anew for each scenario, so no scenario inherits
        // frames or damage from the one before.
        ASSERT_TRUE(screen_->fill(Rect(0, 0, 1920, 1080), kBackground));
        ScreenCapturerDxgi capturer;
        Error error;
        const base::Frame* first = capturer.captureFrame(&error);
        ASSERT_TRUE(first);
        Viewer viewer(first->size());
        viewer.apply(*first);

        for (size_t step = 0; step < scenario.steps.size(); ++step)
        {
            SCOPED_TRACE(step);
            for (const Fill& fill : scenario.steps[step])
                ASSERT_TRUE(screen_->fill(fill.rect, fill.rgb));
            const base::Frame* frame = capturer.captureFrame(&error);
            ASSERT_TRUE(frame) << static_cast<int>(error);
            const bool reported = !frame->constUpdatedRegion().isEmpty();
            // The equality checks both directions: an empty region copies nothing and gives false,
            // while a reported one must bring at least one differing pixel. Filling kBackground
            // over itself therefore has to report nothing.
            EXPECT_EQ(viewer.apply(*frame), reported)
                << "a reported region holds a changed pixel, and only then is one reported: "
                << frame->constUpdatedRegion().bounds();
            EXPECT_EQ(viewer.firstRowUnlike(*frame), -1) << "the viewer lacks a change";

            // What was drawn before an earlier frame went with that frame: it is not sent again
            // beside a later change in the same blocks.
            base::Region drawn;
            for (const Fill& fill : scenario.steps[step])
                ASSERT_TRUE(drawn.addRect(fill.rect));
            // Works on a copy, since subtract() changes the region. In the side-by-side scenario
            // the second capture may report x from 108 to 116 only: its frame also missed the fill
            // from 100 to 108, but the viewer has that already.
            base::Region beyond = frame->constUpdatedRegion();
            ASSERT_TRUE(beyond.subtract(drawn));
            EXPECT_TRUE(beyond.isEmpty())
                << "reported beyond this frame's drawing: " << beyond.bounds();
        }
    }
}

TEST_F(ScreenCapturerDxgiTest, ScreensAreTheDisplayDevicesAndOutputsOfTheirOwn)
{
    // The X server's monitor "screen" (id 0) and an output no display device reports.
    auto backend = std::make_shared<Backend>();
    backend->adapters() = {Backend::Adapter()};
    Backend::Output named;
    named.name = L"screen";
    named.desktop_rect = Rect(0, 0, 1920, 1080);
    Backend::Output unnamed;
    // No monitor of the X server has this name as its title, so the output takes the branch that
    // makes up an id.
    unnamed.name = L"\\\\.\\DISPLAY9";
    unnamed.desktop_rect = Rect(1920, 0, 2560, 480);
    backend->adapters()[0].outputs = {named, unnamed};
    base::win::setDxgiBackend(backend);

    ScreenCapturerDxgi capturer;
    EXPECT_EQ(capturer.screenCount(), 2);
    ScreenCapturer::ScreenList list;
    base::test::LogCapture log;
    ASSERT_TRUE(capturer.screenList(&list));
    ASSERT_EQ(list.screens.size(), 2u);
    EXPECT_EQ(list.screens[0].id, 0);
    EXPECT_EQ(list.screens[0].title, "screen");
    // The highest device id is 0, so the made-up screen gets 0 + 1 = 1.
    EXPECT_EQ(list.screens[1].id, 1);
    EXPECT_EQ(list.screens[1].title, "");
    EXPECT_TRUE(log.contains("Device '\\\\.\\DISPLAY9' NOT found in list (1)"));

    ASSERT_TRUE(capturer.selectScreen(1));
    EXPECT_EQ(capturer.currentScreen(), 1);
    // Id 5 belongs to neither output; the failed call must leave screen 1 selected.
    EXPECT_FALSE(capturer.selectScreen(5));
    EXPECT_TRUE(log.contains("indexFromScreenId failed"));
    EXPECT_EQ(capturer.currentScreen(), 1);
    EXPECT_TRUE(capturer.selectScreen(ScreenCapturer::kFullDesktopScreenId));

    // Every output delivers a frame before the first capture is handed out.
    Backend::Frame first;
    first.image = Backend::solidImage(Size(1920, 1080), 0xFF000000);
    backend->pushFrame(0, 0, first);
    Backend::Frame image;
    image.image = Backend::solidImage(Size(640, 480), 0xFF00FF00);
    backend->pushFrame(0, 1, image);
    ASSERT_TRUE(capturer.selectScreen(1));
    Error error;
    const base::Frame* frame = capturer.captureFrame(&error);
    ASSERT_TRUE(frame);
    // The frame covers the second output alone: 2560 - 1920 = 640 wide and 480 high, with its
    // origin at x = 1920 in the desktop.
    EXPECT_EQ(frame->size(), Size(640, 480));
    EXPECT_EQ(frame->topLeft(), base::Point(1920, 0));
    // The far corner, column 639 of 640 and row 479 of 480, shows that the image was copied to its
    // end.
    EXPECT_EQ(colourAt(*frame, 639, 479), 0x00FF00u);
}

TEST_F(ScreenCapturerDxgiTest, FailuresAreTemporaryUntilTheyCannotImprove)
{
    auto backend = std::make_shared<Backend>();
    backend->adapters() = {Backend::Adapter()};
    Backend::Output output;
    output.name = L"screen";
    output.desktop_rect = Rect(0, 0, 64, 32);
    backend->adapters()[0].outputs = {output};
    base::win::setDxgiBackend(backend);
    // Acquiring this frame returns access lost, which has to come out of the capturer as a failed
    // duplication.
    Backend::Frame lost;
    lost.acquire_result = base::win::DXGI_ERROR_ACCESS_LOST;
    Backend::Frame image;
    image.image = Backend::solidImage(Size(64, 32), 0xFF0000FF);

    ScreenCapturerDxgi capturer;
    Error error = Error::SUCCEEDED;
    for (int failure = 1; failure <= 3; ++failure)
    {
        SCOPED_TRACE(failure);
        backend->pushFrame(0, 0, lost);
        // A new log in each round holds that round's messages only, which pins the limit message
        // to the third failure.
        base::test::LogCapture log;
        EXPECT_FALSE(capturer.captureFrame(&error));
        EXPECT_EQ(error, Error::TEMPORARY);
        EXPECT_TRUE(log.contains(
            "DxgiDuplicatorController failed to capture desktop, error code Duplication failed"));
        EXPECT_EQ(log.contains("The capture errors limit exceeded"), failure == 3);
    }
    // A success sets the failure count back to 0.
    backend->pushFrame(0, 0, image);
    EXPECT_TRUE(capturer.captureFrame(&error));
    EXPECT_EQ(error, Error::SUCCEEDED);
    // Two failures after the reset bring the count to 2, below the limit of 3. Without the reset
    // they would be the fourth and fifth in a row and would log the limit.
    backend->pushFrame(0, 0, lost);
    backend->pushFrame(0, 0, lost);
    {
        base::test::LogCapture log;
        EXPECT_FALSE(capturer.captureFrame(&error));
        EXPECT_FALSE(capturer.captureFrame(&error));
        EXPECT_FALSE(log.contains("The capture errors limit exceeded"));
    }

    // A selected output that went away cannot come back in this capturer.
    Backend::Output second = output;
    // The copy differs from the first output in name and place only; it starts at x = 64, where
    // the first one ends.
    second.name = L"\\\\.\\DISPLAY2";
    second.desktop_rect = Rect(64, 0, 128, 32);
    backend->adapters()[0].outputs.push_back(second);
    // The new output matches no display device, so it gets id 1, next above the device's 0, and
    // sits at index 1.
    ASSERT_TRUE(capturer.selectScreen(1));
    // The loss on output 0 fails the capture although output 1 is selected. Both outputs still
    // exist, so a later try may succeed and the error is temporary.
    backend->pushFrame(0, 0, lost);
    EXPECT_FALSE(capturer.captureFrame(&error));
    EXPECT_EQ(error, Error::TEMPORARY);
    backend->adapters()[0].outputs.pop_back();
    // The capturer keeps index 1 while only index 0 is left, so the error turns permanent. The
    // number of failures before plays no part in that.
    EXPECT_FALSE(capturer.captureFrame(&error));
    EXPECT_EQ(error, Error::PERMANENT);
}

} // namespace
} // namespace host
