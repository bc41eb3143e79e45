#include "base/win/desktop.h"

#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/test/log_capture.h"
#include "base/test/scoped_environment_variable.h"
#include "base/win/thread_desktop_scope.h"

namespace base {

namespace {

std::wstring nameOf(const Desktop& desktop)
{
    wchar_t name[128] = {};
    return desktop.name(name, sizeof(name)) ? std::wstring(name) : std::wstring();
}

TEST(DesktopTest, OneDefaultDesktopPerDisplay)
{
    test::ScopedEnvironmentVariable display("DISPLAY", ":77");
    Desktop input = Desktop::inputDesktop();
    ASSERT_TRUE(input.isValid());
    EXPECT_EQ(nameOf(input), L"Default");

    // A buffer too small for the name is a logged failure.
    wchar_t small[3] = {};
    EXPECT_FALSE(input.name(small, sizeof(small)));

    Desktop empty;
    EXPECT_EQ(nameOf(empty), L"");

    // The thread's desktop is not owned: closing the object leaves the handle usable.
    Desktop thread_desktop = Desktop::threadDesktop();
    thread_desktop.close();
    EXPECT_FALSE(thread_desktop.isValid());
    EXPECT_EQ(nameOf(Desktop::threadDesktop()), L"Default");
}

// A session without an X display (Wayland) has no input desktop, which the capture asks for at
// every frame: said once, as a state, not a warning at every frame.
TEST(DesktopTest, NoDisplayNoInputDesktop)
{
    {
        test::ScopedEnvironmentVariable display("DISPLAY", ":77");
        EXPECT_TRUE(Desktop::inputDesktop().isValid());
    }
    test::LogCapture log;
    test::ScopedEnvironmentVariable display("DISPLAY", "");
    for (int frame = 0; frame < 3; ++frame)
        EXPECT_FALSE(Desktop::inputDesktop().isValid());
    const std::string text = log.text();
    const std::string line = "No input desktop: the session has no X display";
    EXPECT_NE(text.find(line), std::string::npos) << text;
    EXPECT_EQ(text.find(line), text.rfind(line)) << text;
    EXPECT_EQ(text.find("OpenInputDesktop failed"), std::string::npos) << text;
}

TEST(DesktopTest, DesktopInUseByAThreadStaysOpenUntilTheThreadLeavesIt)
{
    test::ScopedEnvironmentVariable display("DISPLAY", ":77");
    std::thread([] {
        win::HDESK desktop = win::openInputDesktop();
        ASSERT_TRUE(desktop);
        ASSERT_TRUE(win::setThreadDesktop(desktop));
        EXPECT_EQ(win::getThreadDesktop(), desktop);
        errno = 0;
        EXPECT_FALSE(win::closeDesktop(desktop));
        EXPECT_EQ(errno, EBUSY);

        Desktop::threadDesktop(); // not owned
        EXPECT_FALSE(win::closeDesktop(win::getThreadDesktop()));

        win::HDESK other = win::openInputDesktop();
        ASSERT_TRUE(win::setThreadDesktop(other));
        EXPECT_TRUE(win::closeDesktop(desktop));
        // A closed handle is refused rather than followed.
        EXPECT_FALSE(win::setThreadDesktop(desktop));
    }).join();
}

TEST(ThreadDesktopScopeTest, SameNamedDesktopIsNotTaken)
{
    test::ScopedEnvironmentVariable display("DISPLAY", ":77");
    win::ThreadDesktopScope scope;
    Desktop input = Desktop::inputDesktop();
    EXPECT_TRUE(scope.isSame(input));
    EXPECT_FALSE(scope.isSame(Desktop()));

    EXPECT_TRUE(scope.assign(input));
    // Nothing was assigned: the desktop stays with the caller.
    EXPECT_TRUE(input.isValid());

    Desktop empty;
    EXPECT_FALSE(scope.assign(empty));
}

} // namespace

} // namespace base
