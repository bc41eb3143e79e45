/*
 * Checks the listing of display devices, their keys, rectangles and dots per inch against an X
 * server whose monitors the tests lay out themselves. The fixture starts the server before each
 * test; a test then splits the screen or sets the server's resources and reads the result through
 * the static calls, which need no object. The layout and resources must be in place before the
 * call under test, since nothing is carried over from an earlier call.
 */
#include "host/desktop_agent/win/screen_capture_utils.h"

#include "base/desktop/test/x11_screen.h"
#include "base/test/log_capture.h"
#include "base/win/windows_version.h"

#include <gtest/gtest.h>

#include <X11/Xatom.h>
#include <X11/Xlib.h>

namespace host {
namespace {

using ScreenId = ScreenCapturer::ScreenId;

class ScreenCaptureUtilsTest : public testing::Test
{
protected:
    void SetUp() override
    {
        screen_ = base::test::X11Screen::start();
        // A fatal failure here keeps gtest from running the test body, so the tests use screen_
        // without checking it for null.
        ASSERT_TRUE(screen_);
    }

    // Two halves: the left one primary on the screen's output, the right one without an output.
    void splitScreen()
    {
        ASSERT_TRUE(screen_->setMonitor("left", base::Rect(0, 0, 960, 1080), true, true));
        // Right and bottom edges are exclusive: the halves meet at x = 960 without overlap, and
        // this one is 1920 - 960 = 960 wide.
        ASSERT_TRUE(screen_->setMonitor("right", base::Rect(960, 0, 1920, 1080), false, false));
    }

    void setResources(const std::string& text)
    {
        ::Display* display = screen_->connection()->display();
        XChangeProperty(display, screen_->connection()->rootWindow(),
                        XInternAtom(display, "RESOURCE_MANAGER", False), XA_STRING, 8,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()));
        // Xlib buffers requests; syncing makes the server hold the new text before the code under
        // test asks for it.
        ASSERT_TRUE(screen_->connection()->sync());
    }

    std::unique_ptr<base::test::X11Screen> screen_;
};

TEST_F(ScreenCaptureUtilsTest, ScreensAreTheMonitors)
{
    ScreenCapturer::ScreenList list;
    ASSERT_TRUE(ScreenCaptureUtils::screenList(&list));
    ASSERT_EQ(list.screens.size(), 1u);
    EXPECT_EQ(list.screens[0].id, 0);
    EXPECT_EQ(list.screens[0].title, "screen");
    EXPECT_EQ(list.screens[0].resolution, base::Size(1920, 1080));
    EXPECT_EQ(list.screens[0].dpi, base::Point(96, 96));

    splitScreen();
    // screenList() appends, so the screen read earlier has to go first or the count below would be
    // 3.
    list.screens.clear();
    ASSERT_TRUE(ScreenCaptureUtils::screenList(&list));
    ASSERT_EQ(list.screens.size(), 2u);
    const ScreenCapturer::Screen& left = list.screens[0];
    const ScreenCapturer::Screen& right = list.screens[1];
    EXPECT_EQ(left.id, 0);
    EXPECT_EQ(left.title, "left");
    EXPECT_EQ(left.position, base::Point(0, 0));
    EXPECT_EQ(left.resolution, base::Size(960, 1080));
    EXPECT_TRUE(left.is_primary);
    EXPECT_EQ(right.id, 1);
    EXPECT_EQ(right.title, "right");
    EXPECT_EQ(right.position, base::Point(960, 0));
    EXPECT_EQ(right.resolution, base::Size(960, 1080));
    EXPECT_FALSE(right.is_primary);
    EXPECT_TRUE(list.resolutions.empty());
}

TEST_F(ScreenCaptureUtilsTest, RectanglesFollowTheDeviceKey)
{
    splitScreen();
    std::wstring key;
    ASSERT_TRUE(ScreenCaptureUtils::isScreenValid(ScreenCapturer::kFullDesktopScreenId, &key));
    EXPECT_TRUE(key.empty());
    // The key is not looked at for the full desktop, so any text gives the same rectangle.
    EXPECT_EQ(ScreenCaptureUtils::screenRect(ScreenCapturer::kFullDesktopScreenId, L"ignored"),
              base::Rect(0, 0, 1920, 1080));

    std::wstring left_key;
    std::wstring right_key;
    ASSERT_TRUE(ScreenCaptureUtils::isScreenValid(0, &left_key));
    ASSERT_TRUE(ScreenCaptureUtils::isScreenValid(1, &right_key));
    EXPECT_NE(left_key, right_key);
    EXPECT_EQ(ScreenCaptureUtils::screenRect(1, right_key), base::Rect(960, 0, 1920, 1080));

    base::test::LogCapture log;
    // Id 1 with the key of screen 0 plays a device that changed after its key was taken: the
    // rectangle comes back empty instead of showing another monitor.
    EXPECT_TRUE(ScreenCaptureUtils::screenRect(1, left_key).isEmpty());
    EXPECT_TRUE(log.contains("Invalid device key"));
    EXPECT_FALSE(ScreenCaptureUtils::isScreenValid(2, &key));
    EXPECT_TRUE(log.contains("EnumDisplayDevicesW failed"));
    EXPECT_TRUE(ScreenCaptureUtils::screenRect(2, right_key).isEmpty());
}

TEST_F(ScreenCaptureUtilsTest, DpiIsTheDisplaysFromWindows81On)
{
    setResources("Xft.dpi:\t144\n");
    struct
    {
        uint32_t major;
        uint32_t minor;
        int32_t dpi;
    } cases[] = {
        {6, 2, 96},
        {6, 3, 144},
        {10, 0, 144},
    };
    // The resource says 144 in all three rounds. Version 6.2 still has to give 96, while 6.3 and
    // 10.0 give 144; the override ends with its round.
    for (const auto& test : cases)
    {
        base::win::ScopedOSInfoOverride os(test.major, test.minor, 9200,
                                           base::win::OSInfo::X64_ARCHITECTURE);
        ScreenCapturer::ScreenList list;
        ASSERT_TRUE(ScreenCaptureUtils::screenList(&list));
        ASSERT_EQ(list.screens.size(), 1u);
        EXPECT_EQ(list.screens[0].dpi, base::Point(test.dpi, test.dpi))
            << test.major << "." << test.minor;
    }
}

} // namespace
} // namespace host
