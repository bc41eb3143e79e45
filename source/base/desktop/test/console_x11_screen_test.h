#ifndef BASE_DESKTOP_TEST_CONSOLE_X11_SCREEN_TEST_H
#define BASE_DESKTOP_TEST_CONSOLE_X11_SCREEN_TEST_H

#include "base/desktop/test/x11_screen.h"
#include "base/desktop/win/dxgi_win.h"
#include "base/test/scoped_environment_variable.h"
#include "base/test/scratch_dir.h"
#include "base/win/login_session_win.h"

#include <gtest/gtest.h>

#include <unistd.h>

#include <memory>

namespace base::test {

// A test of the screen capturers on a private X screen (the process's display), run as the
// console session's: ORVINTA_ROOT is a scratch folder whose session table has session 1 active
// for this process's user. A DXGI backend the test sets (win::setDxgiBackend) is cleared after
// it. A fixture that overrides SetUp calls this one's first and stops on its fatal failure; one
// that overrides TearDown calls this one's last.
class ConsoleX11ScreenTest : public testing::Test
{
protected:
    // The console session: the one that may capture the screen.
    static win::LoginSession consoleSession()
    {
        win::LoginSession session;
        session.id = 1;
        session.connect_state = win::WTSActive;
        session.uid = getuid();
        return session;
    }

    void SetUp() override
    {
        ASSERT_TRUE(win::writeSessionTable({consoleSession()}));
        screen_ = X11Screen::start();
        ASSERT_TRUE(screen_);
    }

    void TearDown() override { win::setDxgiBackend(nullptr); }

    ScratchDir scratch_;
    ScopedEnvironmentVariable root_{"ORVINTA_ROOT", scratch_.path()};
    std::unique_ptr<X11Screen> screen_;
};

} // namespace base::test

#endif // BASE_DESKTOP_TEST_CONSOLE_X11_SCREEN_TEST_H
