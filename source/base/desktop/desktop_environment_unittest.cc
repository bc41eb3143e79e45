/*
 * Tests how stored settings become calls, and how those calls reach an X display or a session
 * backend. The first test records the virtual calls and needs no display. The fixture's tests run
 * DesktopEnvironmentWin against a private Xvfb named in DISPLAY, and judge it from outside by the
 * root window's pixel, the resource string and the system parameters. The last test also sets a
 * backend for the whole process, which has to be cleared before another test runs.
 */
#include "base/desktop/desktop_environment_win.h"

#include <cerrno>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/desktop/desktop_backend.h"
#include "base/desktop/win/system_parameters_win.h"
#include "base/test/scoped_environment_variable.h"
#include "base/test/scratch_dir.h"
#include "base/test/xvfb.h"
#include "base/x11/connection.h"

// Xlib's macros (None, Bool, ...) come after every other header.
#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/Xutil.h>

namespace base {

namespace {

using win::SystemParameter;

// Logs the four virtual calls in order. The log is public so that a test can clear it between
// steps.
class RecordingEnvironment : public DesktopEnvironment
{
public:
    void revertAll() override { calls.push_back("revert"); }
    void disableWallpaper() override { calls.push_back("wallpaper"); }
    void disableFontSmoothing() override { calls.push_back("font"); }
    void disableEffects() override { calls.push_back("effects"); }

    std::vector<std::string> calls;
};

TEST(DesktopEnvironmentTest, StoredSettingsDecideWhatIsApplied)
{
    using Calls = std::vector<std::string>;
    RecordingEnvironment environment;

    // A viewer that asks to disable nothing changes nothing.
    environment.setWallpaper(true);
    environment.setEffects(true);
    environment.setFontSmoothing(true);
    // The setters returned before storing anything, so not even a revert is logged.
    EXPECT_EQ(environment.calls, Calls{});

    environment.setWallpaper(false);
    // The other two settings are still empty, and an empty optional does not equal false, so they
    // are left alone.
    EXPECT_EQ(environment.calls, (Calls{"revert", "wallpaper"}));
    environment.calls.clear();

    environment.setEffects(false);
    environment.setFontSmoothing(false);
    // Two setter calls make two full passes. In the first, font smoothing is still empty; in the
    // second, font comes before effects because applySettings() fixes the order, not the caller.
    EXPECT_EQ(environment.calls,
              (Calls{"revert", "wallpaper", "effects", "revert", "wallpaper", "font", "effects"}));
    environment.calls.clear();

    // Enabling the wallpaper again reverts everything and disables only the rest again.
    environment.setWallpaper(true);
    EXPECT_EQ(environment.calls, (Calls{"revert", "font", "effects"}));
    // True is stored this time because the setting already had a value; the same call at the start
    // of the test left it empty.
    EXPECT_EQ(environment.wallpaper(), true);
    EXPECT_EQ(environment.effects(), false);
}

// A desktop of another kind that keeps the appearance switches itself, or (|keeps| false) keeps
// none, as GNOME's compositor; what it was asked, in order, with every switch on until changed.
class AppearanceBackend final : public DesktopBackend
{
public:
    using Calls = std::vector<std::string>;

    // |calls| is borrowed and handed on to the appearance, so the vector must outlive both.
    AppearanceBackend(bool keeps, Calls* calls) : keeps_(keeps), calls_(calls) {}

    DesktopKind kind() const final { return DesktopKind::WAYLAND; }

    std::unique_ptr<DesktopAppearance> createDesktopAppearance() final
    {
        // Null is how this backend says it keeps no switches; the last test expects them on the X
        // display then.
        if (!keeps_)
            return nullptr;
        return std::make_unique<Appearance>(calls_);
    }
    bool supports(DesktopFacility facility) const final
    {
        // Must agree with createDesktopAppearance(): the facility is claimed just when an object
        // would be returned.
        return keeps_ && facility == DesktopFacility::APPEARANCE;
    }

private:
    class Appearance final : public DesktopAppearance
    {
    public:
        explicit Appearance(Calls* calls) : calls_(calls) {}

        std::optional<bool> isOn(Switch what) final
        {
            // The question mark tells a query from a change in the log. The answer is always on,
            // so the environment finds something to turn off and later restore.
            calls_->push_back(std::string(nameOf(what)) + "?");
            return true;
        }
        bool set(Switch what, bool on, bool users_own) final
        {
            // For example, set(WALLPAPER, false, false) logs "wallpaper off". With |users_own|
            // true the entry gets a suffix that no expected list contains, so such a call would
            // fail the test.
            calls_->push_back(std::string(nameOf(what)) + (on ? " on" : " off") +
                              (users_own ? " as the user's" : ""));
            return true;
        }
        bool restoreUsersOwn() final
        {
            calls_->push_back("the user's");
            return true;
        }

    private:
        static const char* nameOf(Switch what)
        {
            switch (what)
            {
                case Switch::WALLPAPER:
                    return "wallpaper";
                case Switch::FONT_SMOOTHING:
                    return "font smoothing";
                case Switch::DROP_SHADOW:
                    return "drop shadow";
                case Switch::MINIMIZE_ANIMATION:
                    return "minimize animation";
                case Switch::DRAG_FULL_WINDOWS:
                    return "drag full windows";
                case Switch::UI_EFFECTS:
                    return "ui effects";
                case Switch::CLIENT_AREA_ANIMATION:
                    return "client area animation";
            }
            // Reached only for a value outside the enumerators above; with no default case, a
            // compiler can warn when a new one is not listed.
            return "?";
        }

        Calls* calls_;
    };

    const bool keeps_;
    Calls* calls_;
};

// A private X display with a red wallpaper and font smoothing on, as a user's session has.
class DesktopEnvironmentWinTest : public testing::Test
{
protected:
    void SetUp() override
    {
        test::Xvfb::Options options;
        options.width = 64;
        options.height = 48;
        xvfb_ = test::Xvfb::start(options);
        ASSERT_TRUE(xvfb_);
        // Set once the server has started, since its name is not known earlier; this is why the
        // member is an optional.
        display_variable_.emplace("DISPLAY", xvfb_->displayName());
        connection_ = x11::Connection::open(xvfb_->displayName());
        ASSERT_TRUE(connection_);

        ::Display* display = connection_->display();
        const Window root = connection_->rootWindow();
        // The depth has to match the root window's, or the server refuses the pixmap as its
        // background.
        wallpaper_ = XCreatePixmap(display, root, 64, 48, 24);
        GC gc = XCreateGC(display, wallpaper_, 0, nullptr);
        XSetForeground(display, gc, kRed);
        XFillRectangle(display, wallpaper_, gc, 0, 0, 64, 48);
        XFreeGC(display, gc);
        // Format 32 makes Xlib read an array of longs, which a Pixmap already is, so its address
        // can be passed directly.
        XChangeProperty(display, root, XInternAtom(display, "_XROOTPMAP_ID", False), XA_PIXMAP, 32,
                        PropModeReplace, reinterpret_cast<unsigned char*>(&wallpaper_), 1);
        XSetWindowBackgroundPixmap(display, root, wallpaper_);
        // A new background is not painted by itself; clearing the window draws it, so that
        // rootPixel() finds red.
        XClearWindow(display, root);
        setResources(kResources);
        // Xlib queues requests; this round trip makes the server carry them out before the code
        // under test looks.
        ASSERT_TRUE(connection_->sync());
    }

    void setResources(const std::string& text)
    {
        ::Display* display = connection_->display();
        // Stored as bytes without a terminating null. The request is just queued, so callers sync
        // afterwards.
        XChangeProperty(display, connection_->rootWindow(), XA_RESOURCE_MANAGER, XA_STRING, 8,
                        PropModeReplace, reinterpret_cast<const unsigned char*>(text.data()),
                        static_cast<int>(text.size()));
    }

    std::string resources()
    {
        ::Display* display = connection_->display();
        Atom type;
        int format;
        unsigned long count, remaining;
        unsigned char* data = nullptr;
        // The length counts 32-bit units, so up to 16384 bytes are read, far more than the tests
        // store. A missing property leaves |data| null and gives an empty string.
        XGetWindowProperty(display, connection_->rootWindow(), XA_RESOURCE_MANAGER, 0, 4096, False,
                           XA_STRING, &type, &format, &count, &remaining, &data);
        std::string text = data ? std::string(reinterpret_cast<char*>(data), count) : "";
        if (data)
            XFree(data);
        return text;
    }

    unsigned long rootPixel()
    {
        XImage* image = XGetImage(connection_->display(), connection_->rootWindow(), 10, 10, 1, 1,
                                  AllPlanes, ZPixmap);
        // A failed read returns a value that is neither red nor 0, so it fails whichever
        // comparison the caller makes.
        if (!image)
            return 0xDEAD;
        // Keeps the 24 colour bits, so anything above them cannot upset the comparison.
        const unsigned long pixel = XGetPixel(image, 0, 0) & 0xFFFFFF;
        XDestroyImage(image);
        return pixel;
    }

    static bool parameter(SystemParameter which)
    {
        bool enabled = false;
        // A failed query is reported here; the false returned then must not be taken for a switch
        // that is off.
        EXPECT_TRUE(win::getSystemParameter(which, &enabled));
        return enabled;
    }

    // Has to differ from 0, which the root window shows while the wallpaper is disabled.
    static constexpr unsigned long kRed = 0xFF0000;
    // The entries around Xft.antialias are there to show that an edit leaves its neighbours and
    // their order alone.
    static constexpr char kResources[] = "Xft.dpi:\t96\nXft.antialias:\t1\nXft.hinting:\t1\n";

    // Members are destroyed in reverse order: the connection closes first, then DISPLAY is
    // restored, and the server goes last.
    std::unique_ptr<test::Xvfb> xvfb_;
    std::optional<test::ScopedEnvironmentVariable> display_variable_;
    test::ScratchDir scratch_;
    // Initialised from |scratch_|, so it must stay below it. Every test gets a new fixture and
    // with it a new directory.
    test::ScopedEnvironmentVariable root_{"ORVINTA_ROOT", scratch_.path()};
    std::unique_ptr<x11::Connection> connection_;
    Pixmap wallpaper_ = 0;
};

TEST_F(DesktopEnvironmentWinTest, SwitchesAppliedAndRestored)
{
    const SystemParameter effects[] = {SystemParameter::DROP_SHADOW, SystemParameter::MIN_ANIMATE,
                                       SystemParameter::DRAG_FULL_WINDOWS,
                                       SystemParameter::UI_EFFECTS,
                                       SystemParameter::CLIENT_AREA_ANIMATION};
    {
        // The inner scope ends the environment's life before the final checks, which look at what
        // its destructor restored.
        DesktopEnvironmentWin environment;
        ASSERT_EQ(rootPixel(), kRed);

        environment.setWallpaper(false);
        environment.setFontSmoothing(false);
        environment.setEffects(false);
        EXPECT_EQ(rootPixel(), 0u);
        // One digit differs from kResources; the rest of the text must survive byte for byte.
        EXPECT_EQ(resources(), "Xft.dpi:\t96\nXft.antialias:\t0\nXft.hinting:\t1\n");
        EXPECT_FALSE(parameter(SystemParameter::WALLPAPER));
        EXPECT_FALSE(parameter(SystemParameter::FONT_SMOOTHING));
        for (SystemParameter effect : effects)
            EXPECT_FALSE(parameter(effect));

        // Back on for the wallpaper only: the rest is applied again.
        environment.setWallpaper(true);
        EXPECT_EQ(rootPixel(), kRed);
        EXPECT_FALSE(parameter(SystemParameter::FONT_SMOOTHING));
        EXPECT_FALSE(parameter(SystemParameter::DROP_SHADOW));

        // Disabling again after a revert checks that the wallpaper can be taken away and brought
        // back more than once.
        environment.setWallpaper(false);
        EXPECT_EQ(rootPixel(), 0u);
    }

    // The instance reverts what it changed when it goes.
    EXPECT_EQ(rootPixel(), kRed);
    EXPECT_EQ(resources(), kResources);
    for (SystemParameter effect : effects)
        EXPECT_TRUE(parameter(effect));
}

TEST_F(DesktopEnvironmentWinTest, UserSettingsStayAsTheUserHasThem)
{
    // The user keeps the drop shadow off and has no font smoothing entry and no wallpaper.
    ASSERT_TRUE(win::setSystemParameter(SystemParameter::DROP_SHADOW, false, true));
    const std::string no_antialias = "Xft.dpi:\t96\n";
    setResources(no_antialias);
    XDeleteProperty(connection_->display(), connection_->rootWindow(),
                    XInternAtom(connection_->display(), "_XROOTPMAP_ID", False));
    ASSERT_TRUE(connection_->sync());

    DesktopEnvironmentWin environment;
    environment.setEffects(false);
    environment.setFontSmoothing(false);
    // This switch was on, so it shows that the effects were really disabled, which the drop
    // shadow, off from the start, could not.
    EXPECT_FALSE(parameter(SystemParameter::MIN_ANIMATE));
    // With no entry to edit, one is appended.
    EXPECT_EQ(resources(), no_antialias + "Xft.antialias:\t0\n");

    environment.revertAll();
    // The second revert finds nothing left to undo and must not disturb the user's values.
    environment.revertAll();
    // Still off, because that is how the user had it; a revert that turned every effect on would
    // fail here.
    EXPECT_FALSE(parameter(SystemParameter::DROP_SHADOW));
    EXPECT_TRUE(parameter(SystemParameter::MIN_ANIMATE));
    // The appended entry is removed again, not set to 1.
    EXPECT_EQ(resources(), no_antialias);

    // Without a display every change fails and is only logged.
    test::ScopedEnvironmentVariable no_display("DISPLAY", ":4095");
    bool enabled = true;
    // Cleared so that the ENXIO below can only come from this query.
    errno = 0;
    EXPECT_FALSE(win::getSystemParameter(SystemParameter::DROP_SHADOW, &enabled));
    EXPECT_EQ(errno, ENXIO);
    // |no_display| is destroyed before |environment|, so DISPLAY names the Xvfb again by the time
    // the environment's destructor reverts.
    environment.setWallpaper(false);
    DesktopEnvironmentWin::updateEnvironment();
}

TEST_F(DesktopEnvironmentWinTest, SwitchesGoToTheSessionBackendsAppearance)
{
    using Calls = AppearanceBackend::Calls;
    Calls calls;
    // The next test chooses the process's backend afresh, whatever this one ends with.
    struct ChooseAfresh
    {
        // Declared after |calls|, so this runs while the vector that the backends write to still
        // exists.
        ~ChooseAfresh() { DesktopBackend::setForProcess(nullptr); }
    } choose_afresh;

    // A backend that keeps the switches gets every change and question; the X display the
    // session names stays as it is.
    DesktopBackend::setForProcess(std::make_shared<AppearanceBackend>(true, &calls));
    {
        DesktopEnvironmentWin environment;
        // Calls the overrides directly, not the setters, so no revert comes between the logged
        // entries.
        environment.disableWallpaper();
        environment.disableFontSmoothing();
        environment.disableEffects();
        // The drop shadow and the minimize animation are queried before they are turned off; the
        // other switches are turned off unasked.
        EXPECT_EQ(calls,
                  (Calls{"wallpaper off", "font smoothing off", "drop shadow?", "drop shadow off",
                         "minimize animation?", "minimize animation off", "drag full windows off",
                         "ui effects off", "client area animation off"}));
        EXPECT_EQ(rootPixel(), kRed);
        EXPECT_EQ(resources(), kResources);
        // Leaves the log to the destructor, whose calls are checked after the scope.
        calls.clear();
    }
    // The two switches that were reported on are turned on one by one; a single restoreUsersOwn()
    // call follows for the rest.
    EXPECT_EQ(calls, (Calls{"drop shadow on", "minimize animation on", "the user's"}));

    // One that keeps none has them kept on the session's X display, which its X clients read.
    calls.clear();
    DesktopBackend::setForProcess(std::make_shared<AppearanceBackend>(false, &calls));
    {
        DesktopEnvironmentWin environment;
        environment.disableWallpaper();
        environment.disableFontSmoothing();
        EXPECT_EQ(rootPixel(), 0u);
        EXPECT_EQ(resources(), "Xft.dpi:\t96\nXft.antialias:\t0\nXft.hinting:\t1\n");
    }
    EXPECT_EQ(rootPixel(), kRed);
    EXPECT_EQ(resources(), kResources);
    // The log is written by Appearance alone, and this backend never creates one.
    EXPECT_EQ(calls, Calls{});

    // Without an X display there is nothing to reach.
    {
        test::ScopedEnvironmentVariable no_display("DISPLAY", "");
        bool enabled = true;
        errno = 0;
        // The backend that keeps no switches is still set, so the query goes to the X display and
        // fails.
        EXPECT_FALSE(win::getSystemParameter(SystemParameter::DROP_SHADOW, &enabled));
        EXPECT_EQ(errno, ENXIO);
    }
}

} // namespace

} // namespace base
