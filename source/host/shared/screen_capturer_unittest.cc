/*
 * Checks the text given for capturer types, including numbers outside the enum, and that following
 * the input desktop causes no reset while that desktop stays the same. A stub capturer reaches the
 * protected switchToInputDesktop() through captureFrame() and counts the resets, so the second
 * test can drive the base class first without a display and then with one.
 */
#include "host/shared/screen_capturer.h"

#include "base/desktop/test/x11_screen.h"
#include "base/test/scoped_environment_variable.h"

#include <gtest/gtest.h>

namespace host {
namespace {

TEST(ScreenCapturerTest, TypeTexts)
{
    struct
    {
        int32_t value;
        const char* text;
    } cases[] = {
        {0, "DEFAULT"},    {1, "FAKE"},     {2, "WIN_GDI"},   {3, "WIN_DXGI"},
        {4, "WIN_MIRROR"}, {5, "UNKNOWN"},  {6, "LINUX_X11"}, {7, "LINUX_WAYLAND"},
        {8, "MACOSX"},     {99, "UNKNOWN"}, {-1, "UNKNOWN"},
    };
    for (const auto& test : cases)
    {
        // The enum's underlying type is fixed, so casting a number without an enumerator, such as
        // 5 or -1, is well defined; it matches no case and reaches UNKNOWN.
        EXPECT_STREQ(ScreenCapturer::typeToString(static_cast<ScreenCapturer::Type>(test.value)),
                     test.text)
            << test.value;
    }
}

// Counts what the base asks of the capturer.
class ResetCountingCapturer final : public ScreenCapturer
{
public:
    ResetCountingCapturer() : ScreenCapturer(Type::FAKE) {}

    int screenCount() override { return 0; }
    bool screenList(ScreenList* /* list */) override { return false; }
    bool selectScreen(ScreenId /* screen_id */) override { return false; }
    ScreenId currentScreen() const override { return kFullDesktopScreenId; }
    const base::Frame* captureFrame(Error* error) override
    {
        switchToInputDesktop();
        *error = Error::TEMPORARY;
        return nullptr;
    }
    const base::MouseCursor* captureCursor() override { return nullptr; }
    base::Point cursorPosition() override { return base::Point(); }
    // The base class calls this just before it assigns a different desktop, so a desktop switch
    // shows up in the count.
    void reset() override { ++resets; }

    int resets = 0;
};

TEST(ScreenCapturerTest, StaysOnTheInputDesktopItStartedOn)
{
    ResetCountingCapturer capturer;
    EXPECT_EQ(capturer.type(), ScreenCapturer::Type::FAKE);
    ScreenCapturer::Error error;
    {
        // No display, no input desktop: nothing changes.
        base::test::ScopedEnvironmentVariable display("DISPLAY", "");
        capturer.captureFrame(&error);
    }
    std::unique_ptr<base::test::X11Screen> screen = base::test::X11Screen::start();
    ASSERT_TRUE(screen);
    // A display has one desktop, the one every thread starts on.
    capturer.captureFrame(&error);
    capturer.captureFrame(&error);
    EXPECT_EQ(capturer.resets, 0);
}

} // namespace
} // namespace host
