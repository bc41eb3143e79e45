/*
 * Drives the duplicator controller against a fake DXGI backend and checks what lands in the
 * frames. A test describes adapters and outputs, queues images with their dirty and move
 * rectangles, captures into a DxgiFrame and then compares pixels, updated regions, result codes
 * and log lines. The fixture installs the backend and a user session before the test body runs,
 * and the controller initializes on the first capture unless the test does it by hand. Pending
 * changes live in the frame's context, so the order of captures and queued images decides what a
 * capture reports.
 */
#include "host/desktop_agent/win/dxgi_duplicator_controller.h"

#include "base/desktop/shared_frame.h"
#include "base/desktop/test/fake_dxgi_backend.h"
#include "base/desktop/win/cursor.h"
#include "base/test/log_capture.h"
#include "base/test/scoped_environment_variable.h"
#include "base/test/scratch_dir.h"
#include "base/win/login_session_win.h"
#include "host/shared/screen_capturer.h"
#include "host/desktop_agent/win/dxgi_frame.h"
#include "base/desktop/test/frame_pixel.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <cstring>

namespace host {
namespace {

using Backend = base::test::FakeDxgiBackend;
using DuplicateResult = DxgiDuplicatorController::Result;
using base::Point;
using base::Rect;
using base::Size;

// Pixels read as 0xAARRGGBB, which on a little-endian machine is the byte order B, G, R, A that
// the duplicator accepts. The colours are opaque, so they differ from 0, the value of a pixel
// nothing has written to.
constexpr uint32_t kBlack = 0xFF000000;
constexpr uint32_t kRed = 0xFFFF0000;
constexpr uint32_t kGreen = 0xFF00FF00;
constexpr uint32_t kBlue = 0xFF0000FF;

using base::test::pixelAt;

// |image| (rows of |size|.width() pixels) with |rect| filled with |argb|.
void fillImage(std::vector<uint8_t>* image, const Size& size, const Rect& rect, uint32_t argb)
{
    // Right and bottom are exclusive, and nothing is clipped: |rect| has to lie inside the image.
    // In a 64 pixel wide image, pixel (8, 0) starts at byte 32 and pixel (0, 1) at byte 256.
    for (int y = rect.top(); y < rect.bottom(); ++y)
    {
        for (int x = rect.left(); x < rect.right(); ++x)
            std::memcpy(image->data() + (static_cast<size_t>(y) * size.width() + x) * 4, &argb, 4);
    }
}

// Rotation and format keep the backend's defaults; a test that needs others sets them on the
// returned value.
Backend::Output output(const wchar_t* name, const Rect& rect)
{
    Backend::Output result;
    result.name = name;
    result.desktop_rect = rect;
    return result;
}

// The acquire result and the move rectangles stay at their defaults. The image is in the panel's
// orientation, and so are the dirty rectangles.
Backend::Frame imageFrame(std::vector<uint8_t> image, std::vector<Rect> dirty_rects)
{
    Backend::Frame frame;
    frame.image = std::move(image);
    frame.dirty_rects = std::move(dirty_rects);
    return frame;
}

// Members are destroyed in reverse order and after TearDown: the controller goes before the
// backend it was built on, and the environment variable before the directory its value points to.
class DxgiDuplicatorControllerTest : public testing::Test
{
protected:
    void SetUp() override
    {
        // Installed before any capture, because the controller looks for adapters when it
        // initializes, not when it is constructed.
        base::win::setDxgiBackend(backend_);
        // The process belongs to a user session (not the services session), where duplication
        // is possible.
        base::win::LoginSession session;
        session.id = 1;
        session.connect_state = base::win::WTSActive;
        session.uid = getuid();
        // This one entry is what separates an ordinary initialization failure from an unsupported
        // session; a later test empties the table to get the other answer.
        ASSERT_TRUE(base::win::writeSessionTable({session}));
    }

    void TearDown() override { base::win::setDxgiBackend(nullptr); }

    void setOutputs(std::vector<Backend::Output> outputs)
    {
        // Replaces the whole adapter list, so a test that calls this again, as the rotation cases
        // do, starts from one fresh adapter.
        backend_->adapters() = {Backend::Adapter()};
        backend_->adapters()[0].outputs = std::move(outputs);
    }

    base::test::ScratchDir scratch_;
    // Takes its value from scratch_, so it has to be declared after it.
    base::test::ScopedEnvironmentVariable root_{"ORVINTA_ROOT", scratch_.path()};
    std::shared_ptr<Backend> backend_ = std::make_shared<Backend>();
    base::local_shared_ptr<DxgiDuplicatorController> controller_ =
        base::make_local_shared<DxgiDuplicatorController>();
    base::DxgiCursor cursor_;
};

TEST_F(DxgiDuplicatorControllerTest, OutputsAreLaidOutFromTheTopLeftOfTheDesktop)
{
    // The desktop starts at x = -1920. Shifted to begin at 0, the outputs cover 0 to 1920 and 1920
    // to 4480, and the taller one gives the height of 1440.
    setOutputs({output(L"\\\\.\\DISPLAY1", Rect(-1920, 0, 0, 1080)),
                output(L"\\\\.\\DISPLAY2", Rect(0, 0, 2560, 1440))});
    ASSERT_TRUE(controller_->initialize());
    EXPECT_EQ(controller_->desktopRect(), Rect(0, 0, 4480, 1440));
    EXPECT_EQ(controller_->screenCount(), 2);
    std::vector<std::wstring> names;
    ASSERT_TRUE(controller_->deviceNames(&names));
    EXPECT_EQ(names, (std::vector<std::wstring>{L"\\\\.\\DISPLAY1", L"\\\\.\\DISPLAY2"}));

    // Whole-desktop captures place each output at its spot; a single output is captured alone
    // with its spot as the frame's top-left.
    backend_->pushFrame(0, 0, imageFrame(Backend::solidImage(Size(1920, 1080), kRed), {}));
    // The second index is the output within the adapter, so both images go to adapter 0.
    backend_->pushFrame(0, 1, imageFrame(Backend::solidImage(Size(2560, 1440), kGreen), {}));
    DxgiFrame frame(controller_, nullptr);
    ASSERT_EQ(controller_->doDuplicate(&frame, &cursor_, -1), DuplicateResult::SUCCEEDED);
    const base::SharedFrame& desktop = *frame.frame();
    EXPECT_EQ(desktop.size(), Size(4480, 1440));
    // The last pixel of the first output and the first column of the second: an offset wrong by
    // one pixel would show here.
    EXPECT_EQ(pixelAt(desktop, 1919, 1079), kRed);
    EXPECT_EQ(pixelAt(desktop, 1920, 0), kGreen);
    EXPECT_EQ(pixelAt(desktop, 0, 1439), 0u) << "below the smaller output nothing is written";
    EXPECT_EQ(desktop.constUpdatedRegion().bounds(), Rect(0, 0, 4480, 1440));

    // No image was queued since, so these pixels come from the previous capture: output 1 sits at
    // (1920, 0) in the desktop frame and is copied to (0, 0) of this one.
    DxgiFrame single(controller_, nullptr);
    ASSERT_EQ(controller_->doDuplicate(&single, &cursor_, 1), DuplicateResult::SUCCEEDED);
    EXPECT_EQ(single.frame()->size(), Size(2560, 1440));
    EXPECT_EQ(single.frame()->topLeft(), Point(1920, 0));
    EXPECT_EQ(pixelAt(*single.frame(), 0, 0), kGreen);

    // An index past the outputs is refused without dropping the duplication.
    base::test::LogCapture log;
    DxgiFrame beyond(controller_, nullptr);
    // Two outputs make 0 and 1 the valid indexes, while -1 asks for the whole desktop.
    EXPECT_EQ(controller_->doDuplicate(&beyond, &cursor_, 2), DuplicateResult::INVALID_MONITOR_ID);
    EXPECT_TRUE(log.contains("Invalid monitor id: 2 (screen count=2)"));
    // A torn down controller would report 0 adapters here, as it does after lost access.
    EXPECT_EQ(controller_->adapterCount(), 1u);
}

// Each rotation: a dirty rectangle of the image (in the panel's orientation) lands turned in the
// frame, and so does its content.
TEST_F(DxgiDuplicatorControllerTest, RotatedOutputsAreTurnedUpright)
{
    // updated is where the dirty rectangle (0, 0) - (16, 4) of the panel must land in the frame;
    // red and green are one point in each half of it.
    struct Case
    {
        base::win::DXGI_MODE_ROTATION rotation;
        Rect desktop;
        Rect updated;
        Point red;
        Point green;
    };
    // For a quarter turn the panel's y runs from the right edge of the frame and its x runs down:
    // rows 0 to 4 become columns 28 to 32 of a 32 wide frame, and columns 0 to 16 become rows 0 to
    // 16. Red, the first 8 columns, is then above green.
    const Case cases[] = {
        {base::win::DXGI_MODE_ROTATION_IDENTITY, Rect(0, 0, 64, 32), Rect(0, 0, 16, 4), Point(1, 1),
         Point(9, 1)},
        {base::win::DXGI_MODE_ROTATION_ROTATE90, Rect(0, 0, 32, 64), Rect(28, 0, 32, 16),
         Point(29, 1), Point(29, 9)},
        {base::win::DXGI_MODE_ROTATION_ROTATE180, Rect(0, 0, 64, 32), Rect(48, 28, 64, 32),
         Point(57, 29), Point(49, 29)},
        {base::win::DXGI_MODE_ROTATION_ROTATE270, Rect(0, 0, 32, 64), Rect(0, 48, 4, 64),
         Point(1, 57), Point(1, 49)},
    };
    // The panel's image is 64 × 32 in every case.
    const Size panel(64, 32);
    for (const Case& test : cases)
    {
        SCOPED_TRACE(static_cast<int>(test.rotation));
        Backend::Output rotated = output(L"\\\\.\\DISPLAY1", test.desktop);
        rotated.rotation = test.rotation;
        setOutputs({rotated});
        // A controller that has already initialized would keep the previous case's output, so
        // every case builds its own.
        controller_ = base::make_local_shared<DxgiDuplicatorController>();

        std::vector<uint8_t> image = Backend::solidImage(panel, kBlue);
        // The first capture covers the whole output anyway. It uses up the initial full region, so
        // that the second one reports just the small rectangle.
        backend_->pushFrame(0, 0, imageFrame(image, {Rect::makeSize(panel)}));
        DxgiFrame frame(controller_, nullptr);
        ASSERT_EQ(controller_->doDuplicate(&frame, &cursor_, 0), DuplicateResult::SUCCEEDED);
        EXPECT_EQ(frame.frame()->size(), test.desktop.size());
        EXPECT_EQ(frame.frame()->constUpdatedRegion().bounds(),
                  Rect::makeSize(test.desktop.size()));

        // Two colours side by side tell a turn from a mirror image: with one colour, a flipped
        // copy would fill the same rectangle and pass.
        fillImage(&image, panel, Rect(0, 0, 8, 4), kRed);
        fillImage(&image, panel, Rect(8, 0, 16, 4), kGreen);
        backend_->pushFrame(0, 0, imageFrame(image, {Rect(0, 0, 16, 4)}));
        ASSERT_EQ(controller_->doDuplicate(&frame, &cursor_, 0), DuplicateResult::SUCCEEDED);
        EXPECT_EQ(frame.frame()->constUpdatedRegion().bounds(), test.updated);
        EXPECT_EQ(pixelAt(*frame.frame(), test.red.x(), test.red.y()), kRed);
        EXPECT_EQ(pixelAt(*frame.frame(), test.green.x(), test.green.y()), kGreen);
    }
}

TEST_F(DxgiDuplicatorControllerTest, MovesAndChangesReachEveryConsumer)
{
    setOutputs({output(L"\\\\.\\DISPLAY1", Rect(0, 0, 64, 32))});
    const Size size(64, 32);
    backend_->pushFrame(0, 0, imageFrame(Backend::solidImage(size, kBlue), {Rect::makeSize(size)}));
    // Two consumers, as the capturer's two frames are; both start with the whole output.
    DxgiFrame first(controller_, nullptr);
    // Both frames exist before the first capture, but a context takes part in an output's
    // bookkeeping through the captures made with it.
    DxgiFrame second(controller_, nullptr);
    ASSERT_EQ(controller_->doDuplicate(&first, &cursor_, -1), DuplicateResult::SUCCEEDED);
    ASSERT_EQ(controller_->doDuplicate(&second, &cursor_, -1), DuplicateResult::SUCCEEDED);
    EXPECT_EQ(pixelAt(*second.frame(), 63, 31), kBlue) << "copied from the last frame";

    // Nothing new: nothing to copy.
    ASSERT_EQ(controller_->doDuplicate(&first, &cursor_, -1), DuplicateResult::SUCCEEDED);
    EXPECT_TRUE(first.frame()->constUpdatedRegion().isEmpty());

    // A move (source and destination count) and a move that moves nothing (left out).
    std::vector<uint8_t> image = Backend::solidImage(size, kBlue);
    fillImage(&image, size, Rect(40, 0, 48, 8), kRed);
    Backend::Frame moved = imageFrame(image, {});
    // A move names a source point and a destination rectangle, and the source has the
    // destination's size: (0, 0) with (40, 0) - (48, 8) also touches (0, 0) - (8, 8). The second
    // move starts where it ends.
    moved.move_rects = {{Point(0, 0), Rect(40, 0, 48, 8)}, {Point(20, 20), Rect(20, 20, 24, 24)}};
    backend_->pushFrame(0, 0, moved);
    base::test::LogCapture log;
    ASSERT_EQ(controller_->doDuplicate(&first, &cursor_, -1), DuplicateResult::SUCCEEDED);
    base::Region expected;
    expected.addRect(Rect(0, 0, 8, 8));
    expected.addRect(Rect(40, 0, 48, 8));
    // The whole regions are compared, not their bounds: the bounds, (0, 0) - (48, 8), would also
    // match if the gap between the two squares were reported.
    EXPECT_TRUE(first.frame()->constUpdatedRegion().equals(expected));
    EXPECT_TRUE(log.contains("Unmoved move_rect detected, [20, 20] - [24, 24]"));

    // The first consumer has the change now: with nothing new its next capture copies and
    // reports nothing.
    ASSERT_EQ(controller_->doDuplicate(&first, &cursor_, -1), DuplicateResult::SUCCEEDED);
    EXPECT_TRUE(first.frame()->constUpdatedRegion().isEmpty())
        << first.frame()->constUpdatedRegion().bounds();

    // The other consumer gets the same change although no frame came since, and then neither
    // gets it again.
    ASSERT_EQ(controller_->doDuplicate(&second, &cursor_, -1), DuplicateResult::SUCCEEDED);
    EXPECT_TRUE(second.frame()->constUpdatedRegion().equals(expected));
    EXPECT_EQ(pixelAt(*second.frame(), 40, 0), kRed);
    for (DxgiFrame* consumer : {&first, &second})
    {
        ASSERT_EQ(controller_->doDuplicate(consumer, &cursor_, -1), DuplicateResult::SUCCEEDED);
        EXPECT_TRUE(consumer->frame()->constUpdatedRegion().isEmpty());
    }
    EXPECT_EQ(pixelAt(*first.frame(), 40, 0), kRed);
}

TEST_F(DxgiDuplicatorControllerTest, LostAccessRebuildsAndTheNextCaptureSucceeds)
{
    setOutputs({output(L"\\\\.\\DISPLAY1", Rect(0, 0, 64, 32))});
    const Size size(64, 32);
    backend_->pushFrame(0, 0, imageFrame(Backend::solidImage(size, kBlue), {Rect::makeSize(size)}));
    DxgiFrame frame(controller_, nullptr);
    ASSERT_EQ(controller_->doDuplicate(&frame, &cursor_, -1), DuplicateResult::SUCCEEDED);

    // The acquire call itself fails, so no image reaches the frame.
    Backend::Frame lost;
    lost.acquire_result = base::win::DXGI_ERROR_ACCESS_LOST;
    backend_->pushFrame(0, 0, lost);
    base::test::LogCapture log;
    EXPECT_EQ(controller_->doDuplicate(&frame, &cursor_, -1), DuplicateResult::DUPLICATION_FAILED);
    EXPECT_TRUE(log.contains("Frame duplication failed"));
    // One failed output drops every adapter, and the next doDuplicate initializes from scratch.
    EXPECT_EQ(controller_->adapterCount(), 0u);

    // Built again; the frame's context is stale, so it takes the whole output anew.
    backend_->pushFrame(0, 0, imageFrame(Backend::solidImage(size, kRed), {Rect(0, 0, 1, 1)}));
    ASSERT_EQ(controller_->doDuplicate(&frame, &cursor_, -1), DuplicateResult::SUCCEEDED);
    EXPECT_EQ(frame.frame()->constUpdatedRegion().bounds(), Rect::makeSize(size));
    EXPECT_EQ(pixelAt(*frame.frame(), 63, 31), kRed);
}

TEST_F(DxgiDuplicatorControllerTest, AdaptersAreUsedOrSkippedAsTheyInitialize)
{
    // Two adapters side by side, in one frame.
    backend_->adapters() = {Backend::Adapter(), Backend::Adapter()};
    backend_->adapters()[0].outputs = {output(L"\\\\.\\DISPLAY1", Rect(0, 0, 64, 32))};
    backend_->adapters()[1].outputs = {output(L"\\\\.\\DISPLAY2", Rect(64, 0, 128, 32))};
    backend_->pushFrame(0, 0, imageFrame(Backend::solidImage(Size(64, 32), kRed), {}));
    backend_->pushFrame(1, 0, imageFrame(Backend::solidImage(Size(64, 32), kGreen), {}));
    DxgiFrame frame(controller_, nullptr);
    ASSERT_EQ(controller_->doDuplicate(&frame, &cursor_, -1), DuplicateResult::SUCCEEDED);
    EXPECT_EQ(controller_->adapterCount(), 2u);
    EXPECT_EQ(pixelAt(*frame.frame(), 0, 0), kRed);
    // x = 127 is the last column of the second adapter's output, which begins at 64.
    EXPECT_EQ(pixelAt(*frame.frame(), 127, 31), kGreen);

    // An adapter whose only output shows no part of the desktop is skipped; the other one
    // serves.
    backend_->adapters()[0].outputs[0].desktop_rect = Rect();
    {
        base::test::LogCapture log;
        // A new controller is needed, as controller_ is already initialized with both adapters.
        auto controller = base::make_local_shared<DxgiDuplicatorController>();
        ASSERT_TRUE(controller->initialize());
        EXPECT_EQ(controller->adapterCount(), 1u);
        // With the first output gone, the remaining one, at x = 64, becomes the top-left of the
        // desktop and moves to 0.
        EXPECT_EQ(controller->desktopRect(), Rect(0, 0, 64, 32));
        EXPECT_TRUE(log.contains("Attached output 0 (0, 0) - (0, 0) is ignored"));
        EXPECT_TRUE(log.contains("Failed to initialize DxgiAdapterDuplicator on adapter 0"));
    }

    // An output that cannot be duplicated fails everything.
    backend_->adapters()[0].outputs[0].desktop_rect = Rect(0, 0, 64, 32);
    // Unlike an output outside the desktop, this one is visible, so leaving it out would leave a
    // hole in the picture; initialization fails although adapter 0 is usable.
    backend_->adapters()[1].outputs[0].format = base::win::DXGI_FORMAT_UNKNOWN;
    {
        base::test::LogCapture log;
        auto controller = base::make_local_shared<DxgiDuplicatorController>();
        EXPECT_FALSE(controller->initialize());
        EXPECT_EQ(controller->screenCount(), 0);
        EXPECT_TRUE(log.contains("does not use RGBA (8 bit) format"));
        EXPECT_TRUE(log.contains("Adapter duplicator has critical error"));
    }
}

TEST_F(DxgiDuplicatorControllerTest, FailedInitializationInTheServicesSessionIsUnsupported)
{
    // One adapter without outputs: there is nothing to duplicate, so initialization fails in any
    // session.
    setOutputs({});
    DxgiFrame frame(controller_, nullptr);
    EXPECT_EQ(controller_->doDuplicate(&frame, &cursor_, -1),
              DuplicateResult::INITIALIZATION_FAILED);

    // Without an entry for it, the process counts as running in session 0. The failure is the same
    // as before; the session changes the result code.
    ASSERT_TRUE(base::win::writeSessionTable({}));
    base::test::LogCapture log;
    EXPECT_EQ(controller_->doDuplicate(&frame, &cursor_, -1), DuplicateResult::UNSUPPORTED_SESSION);
    EXPECT_TRUE(log.contains("Current binary is running in session 0"));
}

TEST_F(DxgiDuplicatorControllerTest, FramesAreKeptForTheSameSizeAndSource)
{
    setOutputs({output(L"\\\\.\\DISPLAY1", Rect(0, 0, 64, 32))});
    DxgiFrame frame(controller_, nullptr);
    // The frame starts with source -1 and no size, so this call sees both change and makes the
    // first buffer.
    ASSERT_TRUE(frame.prepare(Size(64, 32), 0));
    base::SharedFrame* kept = frame.frame();
    EXPECT_EQ(kept->capturerType(), static_cast<int32_t>(ScreenCapturer::Type::WIN_DXGI));
    // Marks the first pixel, so a buffer carried over to another source would not read as 0 below.
    std::memset(kept->frameData(), 0xAB, 4);
    ASSERT_TRUE(frame.prepare(Size(64, 32), 0));
    EXPECT_EQ(frame.frame(), kept);

    // The first pair changes the source alone, the second the size alone. The pixel is checked
    // rather than the pointer, since a new frame may get the address of the one just freed.
    for (auto [size, source] : {std::pair{Size(64, 32), int64_t{1}}, {Size(32, 32), int64_t{1}}})
    {
        ASSERT_TRUE(frame.prepare(size, source));
        EXPECT_EQ(frame.frame()->size(), size);
        EXPECT_EQ(pixelAt(*frame.frame(), 0, 0), 0u);
        EXPECT_EQ(frame.frame()->capturerType(),
                  static_cast<int32_t>(ScreenCapturer::Type::WIN_DXGI));
    }
}

} // namespace
} // namespace host
