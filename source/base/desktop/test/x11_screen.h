#ifndef BASE_DESKTOP_TEST_X11_SCREEN_H
#define BASE_DESKTOP_TEST_X11_SCREEN_H

#include "base/desktop/rect.h"
#include "base/desktop/size.h"
#include "base/test/scoped_environment_variable.h"
#include "base/test/scratch_dir.h"
#include "base/test/test_process.h"
#include "base/test/xvfb.h"
#include "base/x11/connection.h"

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace base::test {

// A private Xvfb made the process's display ($DISPLAY) for one test, with a connection of the
// test's own that draws on the screen and changes its monitors, modes and cursor as a user or
// a desktop would. Every change is waited for before the call returns, and answers whether the
// server took it.
class X11Screen
{
public:
    // A window manager on the screen, as an X desktop has one. OPENBOX runs with its default
    // settings, a home of its own in a scratch folder and no session bus or session manager; it
    // is ready (it manages the screen) when start() returns, and is ended by its pid before the
    // server.
    enum class WindowManager
    {
        NONE,
        OPENBOX
    };

    // Null after a log line when the server or the window manager cannot be started.
    static std::unique_ptr<X11Screen> start(const Xvfb::Options& options = Xvfb::Options(),
                                            WindowManager window_manager = WindowManager::NONE);
    ~X11Screen();

    Xvfb* xvfb() const { return xvfb_.get(); }
    x11::Connection* connection() const { return connection_.get(); }
    // Null without a window manager.
    TestProcess* windowManager() const { return window_manager_.get(); }
    // The window manager's own messages; empty without one.
    std::string windowManagerLog() const;

    // Fills |rect| of the root window with |rgb| (0xRRGGBB).
    bool fill(const Rect& rect, uint32_t rgb);

    // An XRandR monitor over |rect|; |with_output| gives it the screen's one output (which then
    // no longer has a monitor of its own).
    bool setMonitor(const std::string& name, const Rect& rect, bool primary, bool with_output);

    // A mode of the screen's output with the given refresh rate, as a display's driver would offer
    // it; answers its name (empty on failure).
    std::string addMode(const Size& size, int refresh_hz);
    bool removeMode(const std::string& name);
    // The output's modes as "WxH@Hz".
    std::vector<std::string> modes();

    // Sets the screen's output to the mode named |name| (from addMode or the starting one,
    // "<width>x<height>") and the screen to its size, as another program would.
    bool switchMode(const std::string& name);

    // Defines the root window's cursor: |rows| of '#' (foreground), '.' (background) or ' '
    // (transparent), all of one width; |foreground| and |background| are 0xRRGGBB.
    bool defineCursor(const std::vector<std::string>& rows, uint32_t foreground,
                      uint32_t background, int hot_x, int hot_y);

private:
    X11Screen(std::unique_ptr<Xvfb> xvfb, std::unique_ptr<x11::Connection> connection);

    bool startOpenbox();
    // True once a window manager has taken the screen, as it announces it on the root window.
    bool windowManagerRuns();

    std::unique_ptr<Xvfb> xvfb_;
    std::unique_ptr<x11::Connection> connection_;
    std::unique_ptr<ScratchDir> window_manager_home_;
    std::unique_ptr<TestProcess> window_manager_;
    std::optional<ScopedEnvironmentVariable> display_variable_;
    std::vector<unsigned long> cursors_;
};

} // namespace base::test

#endif // BASE_DESKTOP_TEST_X11_SCREEN_H
