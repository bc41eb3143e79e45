/*
 * Runs a private X server for a test and changes its screen from outside the code under test.
 * start() brings up the server, then a connection to it, then Openbox if asked for, and the
 * constructor points DISPLAY at the new server. The drawing, monitor, mode and cursor calls each
 * send their requests over that one connection and end with sync(), whose result tells whether
 * they succeeded; modes() only reads. Teardown goes the other way round, with the server last, so
 * that nothing loses its display while still using it.
 */
#include "base/desktop/test/x11_screen.h"

#include "base/desktop/desktop_backend.h"
#include "base/desktop/win/input_win.h"
#include "base/logging.h"

#include <X11/Xatom.h>
#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <chrono>
#include <cmath>
#include <fstream>
#include <sstream>
#include <thread>

namespace base::test {

namespace {

// Timings of the modes tests add: blanking as small as the server takes.
constexpr int kBlanking = 16;

// A loaded machine running sanitized tests in parallel; Openbox takes the screen in well under a
// second when idle.
constexpr std::chrono::seconds kWindowManagerStartTimeout{20};
constexpr std::chrono::milliseconds kWindowManagerLookInterval{20};

// Gives the first output, or None if there is none. The caller owns |*resources| and must free it
// when it is not null, even if the answer is None; the returned id is a plain value and stays
// usable after that.
RROutput screenOutput(::Display* display, Window root, XRRScreenResources** resources)
{
    *resources = XRRGetScreenResourcesCurrent(display, root);
    return *resources && (*resources)->noutput > 0 ? (*resources)->outputs[0] : None;
}

} // namespace

// static
std::unique_ptr<X11Screen> X11Screen::start(const Xvfb::Options& options,
                                            WindowManager window_manager)
{
    std::unique_ptr<Xvfb> xvfb = Xvfb::start(options);
    if (!xvfb)
        return nullptr;
    std::unique_ptr<x11::Connection> connection = x11::Connection::open(xvfb->displayName());
    if (!connection)
        return nullptr;
    // From here the screen owns the server and the connection, so a failed startOpenbox() below
    // still goes through the destructor and its order of shutdown.
    std::unique_ptr<X11Screen> screen(new X11Screen(std::move(xvfb), std::move(connection)));
    if (window_manager == WindowManager::OPENBOX && !screen->startOpenbox())
        return nullptr;
    return screen;
}

X11Screen::X11Screen(std::unique_ptr<Xvfb> xvfb, std::unique_ptr<x11::Connection> connection)
    : xvfb_(std::move(xvfb)), connection_(std::move(connection))
{
    display_variable_.emplace("DISPLAY", xvfb_->displayName());
    // The server takes the lowest free display number, often an earlier test's: the process's
    // backend, chosen by the name, would still speak to that test's server.
    DesktopBackend::setForProcess(nullptr);
}

X11Screen::~X11Screen()
{
    // The window manager ends before the server, as at the end of a desktop session, not as one
    // whose display went away under it.
    window_manager_.reset();
    // Requests can only be sent over a live connection; if it broke, the cursor ids are simply
    // dropped.
    if (!connection_->isBroken())
    {
        for (unsigned long cursor : cursors_)
            XFreeCursor(connection_->display(), cursor);
    }
    // The server still runs here and for the rest of this body: xvfb_ is declared first among the
    // members, so it is destroyed last.
    connection_.reset();
    DesktopBackend::setForProcess(nullptr);
    // The display stand-ins keep connections of their own to the process's display, this server
    // (a capturer on this thread used them): they close while the server runs, not later as ones
    // that lost their server.
    win::closeDisplayConnections();
}

bool X11Screen::startOpenbox()
{
    // Declared before window_manager_ and made before the process starts, as the log and the
    // settings paths lie inside it.
    window_manager_home_ = std::make_unique<ScratchDir>();
    if (window_manager_home_->path().empty())
        return false;
    const std::string& home = window_manager_home_->path();
    // Its settings, cache and log in the scratch folder, not the user's; no session bus to look
    // for, no session manager to register with.
    window_manager_ = TestProcess::start(
        {"env", "-u", "DBUS_SESSION_BUS_ADDRESS", "-u", "SESSION_MANAGER",
         "DISPLAY=" + xvfb_->displayName(), "HOME=" + home, "XDG_CONFIG_HOME=" + home + "/config",
         "XDG_CACHE_HOME=" + home + "/cache", "XDG_DATA_HOME=" + home + "/data", "openbox",
         "--sm-disable"},
        window_manager_home_->file("openbox.log"));
    if (!window_manager_)
        return false;
    const auto deadline = std::chrono::steady_clock::now() + kWindowManagerStartTimeout;
    // Looks for the window manager first, then for its exit, then at the clock, so one that became
    // ready during the last sleep still counts even when the deadline has passed.
    for (;;)
    {
        if (windowManagerRuns())
            return true;
        // env replaces itself with the program it runs, so the process watched here is Openbox
        // itself, or env if Openbox could not be run.
        if (window_manager_->hasExited())
        {
            LOG(ERROR) << "Openbox did not start on " << xvfb_->displayName() << " ("
                       << window_manager_->howItEnded()
                       << "; scripts/setup.sh installs it): " << windowManagerLog();
            return false;
        }
        if (std::chrono::steady_clock::now() >= deadline)
        {
            LOG(ERROR) << "Openbox did not take the screen of " << xvfb_->displayName()
                       << " within " << kWindowManagerStartTimeout.count()
                       << " s: " << windowManagerLog();
            return false;
        }
        std::this_thread::sleep_for(kWindowManagerLookInterval);
    }
}

bool X11Screen::windowManagerRuns()
{
    // A window manager names a window of its own on the root window once it has taken the screen
    // (the root's substructure redirection), and names that window on itself.
    ::Display* display = connection_->display();
    const Atom check = XInternAtom(display, "_NET_SUPPORTING_WM_CHECK", False);
    // Reads the one window id stored in the property on |window|; None if the property is missing
    // or is not a single window.
    auto checkWindow = [&](Window window) -> Window {
        Atom type = None;
        int format = 0;
        unsigned long count = 0;
        unsigned long left = 0;
        unsigned char* data = nullptr;
        Window named = None;
        if (XGetWindowProperty(display, window, check, 0, 1, False, XA_WINDOW, &type, &format,
                               &count, &left, &data) == Success &&
            type == XA_WINDOW && format == 32 && count == 1)
        {
            // Xlib hands out format 32 items as unsigned longs, eight bytes each on 64-bit Linux,
            // so reading a uint32_t array here would be wrong for longer data.
            named = static_cast<Window>(*reinterpret_cast<unsigned long*>(data));
        }
        if (data)
            XFree(data);
        return named;
    };
    const Window own = checkWindow(connection_->rootWindow());
    // The root's property alone is not enough, as it can outlive a window manager that died. Its
    // window dies with it, so only a live one can still name itself.
    const bool runs = own != None && checkWindow(own) == own;
    // The window may be gone between the two reads: an error, not an answer.
    connection_->takeError();
    return runs;
}

std::string X11Screen::windowManagerLog() const
{
    if (!window_manager_home_)
        return std::string();
    // If the file cannot be opened nothing is copied, and the answer is an empty string.
    std::ifstream file(window_manager_home_->file("openbox.log"));
    std::ostringstream text;
    text << file.rdbuf();
    std::string log = text.str();
    while (!log.empty() && (log.back() == '\n' || log.back() == ' '))
        log.pop_back();
    return log;
}

bool X11Screen::fill(const Rect& rect, uint32_t rgb)
{
    ::Display* display = connection_->display();
    GC gc = XCreateGC(display, connection_->rootWindow(), 0, nullptr);
    // The value is used as the pixel itself, without a colormap lookup, which fits a TrueColor
    // screen with eight bits each of red, green and blue.
    XSetForeground(display, gc, rgb);
    XFillRectangle(display, connection_->rootWindow(), gc, rect.left(), rect.top(),
                   static_cast<unsigned>(rect.width()), static_cast<unsigned>(rect.height()));
    XFreeGC(display, gc);
    return connection_->sync();
}

bool X11Screen::setMonitor(const std::string& name, const Rect& rect, bool primary,
                           bool with_output)
{
    ::Display* display = connection_->display();
    XRRScreenResources* resources = nullptr;
    const RROutput output = screenOutput(display, connection_->rootWindow(), &resources);
    // The outputs array has room for exactly the count given here, so outputs[0] may be set only
    // when |with_output| is true.
    XRRMonitorInfo* monitor = XRRAllocateMonitor(display, with_output ? 1 : 0);
    monitor->name = XInternAtom(display, name.c_str(), False);
    monitor->primary = primary;
    monitor->automatic = False;
    monitor->x = rect.left();
    monitor->y = rect.top();
    monitor->width = rect.width();
    monitor->height = rect.height();
    // About 96 dots per inch.
    monitor->mwidth = rect.width() * 254 / 960;
    // Sizes are in millimetres: 1920 pixels give 1920 * 254 / 960 = 508 mm, which is 20 inches, or
    // 96 dots for each.
    monitor->mheight = rect.height() * 254 / 960;
    if (with_output)
        monitor->outputs[0] = output;
    XRRSetMonitor(display, connection_->rootWindow(), monitor);
    XRRFreeMonitors(monitor);
    if (resources)
        XRRFreeScreenResources(resources);
    return connection_->sync();
}

std::string X11Screen::addMode(const Size& size, int refresh_hz)
{
    ::Display* display = connection_->display();
    const std::string name = std::to_string(size.width()) + "x" + std::to_string(size.height()) +
                             "_" + std::to_string(refresh_hz);
    XRRModeInfo mode = {};
    mode.width = static_cast<unsigned>(size.width());
    mode.height = static_cast<unsigned>(size.height());
    // The sync pulse must lie between the visible size and the total, in the order size < start <
    // end <= total; kBlanking leaves room for it.
    mode.hSyncStart = mode.width + 1;
    mode.hSyncEnd = mode.width + 2;
    mode.hTotal = mode.width + kBlanking;
    mode.vSyncStart = mode.height + 1;
    mode.vSyncEnd = mode.height + 2;
    mode.vTotal = mode.height + kBlanking;
    // The clock is pixels per second over the whole frame, blanking included. For 1280x720 at 60
    // Hz the totals are 1296 and 736, so it is 60 * 1296 * 736 = 57231360; modes() divides it back
    // to 60.
    mode.dotClock = static_cast<unsigned long>(refresh_hz) * mode.hTotal * mode.vTotal;
    mode.name = const_cast<char*>(name.c_str());
    mode.nameLength = static_cast<unsigned>(name.size());

    XRRScreenResources* resources = nullptr;
    const RROutput output = screenOutput(display, connection_->rootWindow(), &resources);
    const RRMode id = XRRCreateMode(display, connection_->rootWindow(), &mode);
    XRRAddOutputMode(display, output, id);
    if (resources)
        XRRFreeScreenResources(resources);
    // Both requests have to succeed: an id alone does not show that the output accepted the mode.
    return connection_->sync() && id != None ? name : std::string();
}

bool X11Screen::removeMode(const std::string& name)
{
    ::Display* display = connection_->display();
    XRRScreenResources* resources = nullptr;
    const RROutput output = screenOutput(display, connection_->rootWindow(), &resources);
    for (int i = 0; resources && i < resources->nmode; ++i)
    {
        if (name == resources->modes[i].name)
        {
            // The mode is taken off the output first, because the server refuses to destroy one
            // that is still in use. A name that matches nothing sends neither request, so that
            // alone is no failure.
            XRRDeleteOutputMode(display, output, resources->modes[i].id);
            XRRDestroyMode(display, resources->modes[i].id);
        }
    }
    if (resources)
        XRRFreeScreenResources(resources);
    return connection_->sync();
}

std::vector<std::string> X11Screen::modes()
{
    ::Display* display = connection_->display();
    std::vector<std::string> names;
    XRRScreenResources* resources = nullptr;
    const RROutput output = screenOutput(display, connection_->rootWindow(), &resources);
    XRROutputInfo* info = resources ? XRRGetOutputInfo(display, resources, output) : nullptr;
    for (int i = 0; info && i < info->nmode; ++i)
    {
        // The output lists only mode ids; sizes and timings are in the screen's resources, so each
        // id is looked up there. The result keeps the output's order.
        for (int j = 0; j < resources->nmode; ++j)
        {
            const XRRModeInfo& mode = resources->modes[j];
            if (mode.id != info->modes[i])
                continue;
            const double total = static_cast<double>(mode.hTotal) * mode.vTotal;
            // Rounds to whole hertz, since a real clock seldom divides evenly; a mode with a zero
            // total is listed with 0 instead of dividing by it.
            const long hz = total > 0 ? std::lround(static_cast<double>(mode.dotClock) / total) : 0;
            names.push_back(std::to_string(mode.width) + "x" + std::to_string(mode.height) + "@" +
                            std::to_string(hz));
        }
    }
    if (info)
        XRRFreeOutputInfo(info);
    if (resources)
        XRRFreeScreenResources(resources);
    return names;
}

bool X11Screen::switchMode(const std::string& name)
{
    ::Display* display = connection_->display();
    const Window root = connection_->rootWindow();
    XRRScreenResources* resources = nullptr;
    const RROutput output = screenOutput(display, root, &resources);
    XRROutputInfo* info = resources ? XRRGetOutputInfo(display, resources, output) : nullptr;
    // Points into |resources|, which therefore must not be freed until the switch is done.
    const XRRModeInfo* mode = nullptr;
    for (int i = 0; resources && i < resources->nmode; ++i)
    {
        if (name == resources->modes[i].name)
            mode = &resources->modes[i];
    }
    bool switched = false;
    if (info && mode && info->crtc != None)
    {
        const int screen = connection_->screenNumber();
        const int width = static_cast<int>(mode->width);
        const int height = static_cast<int>(mode->height);
        // Other clients wait during the grab, so they do not act on a screen whose size and output
        // mode disagree.
        XGrabServer(display);
        // The output's area must fit the screen at each step. Going from 1024x768 to 1920x1080 the
        // screen has to grow before the mode is set; going to 800x600 it can shrink only
        // afterwards, in the call below.
        if (width > DisplayWidth(display, screen) || height > DisplayHeight(display, screen))
            XRRSetScreenSize(display, root, width, height, width * 254 / 960, height * 254 / 960);
        RROutput outputs[] = {output};
        switched = XRRSetCrtcConfig(display, resources, info->crtc, CurrentTime, 0, 0, mode->id,
                                    RR_Rotate_0, outputs, 1) == RRSetConfigSuccess;
        XRRSetScreenSize(display, root, width, height, width * 254 / 960, height * 254 / 960);
        XUngrabServer(display);
        switched = connection_->sync() && switched;
    }
    if (info)
        XRRFreeOutputInfo(info);
    if (resources)
        XRRFreeScreenResources(resources);
    // Without a usable output or mode sync() was not reached, so an error from the lookups is
    // taken here.
    connection_->takeError();
    return switched;
}

bool X11Screen::defineCursor(const std::vector<std::string>& rows, uint32_t foreground,
                             uint32_t background, int hot_x, int hot_y)
{
    ::Display* display = connection_->display();
    const int height = static_cast<int>(rows.size());
    const int width = rows.empty() ? 0 : static_cast<int>(rows[0].size());
    // Rows are padded to whole bytes: 11 pixels need (11 + 7) / 8 = 2, and pixel 9 is bit 1 of the
    // second byte. Each row must be as long as the first, which sets the width for all.
    const int row_bytes = (width + 7) / 8;
    // Bitmaps: least significant bit first, as XCreateBitmapFromData takes them.
    std::vector<char> source(static_cast<size_t>(row_bytes * height), 0);
    std::vector<char> mask(source.size(), 0);
    for (int y = 0; y < height; ++y)
    {
        for (int x = 0; x < width; ++x)
        {
            const char pixel = rows[y][x];
            const char bit = static_cast<char>(1 << (x % 8));
            // A '#' sets both bits and shows the foreground, a '.' sets only the mask bit and
            // shows the background, and a space sets neither, which leaves the pixel transparent.
            if (pixel == '#')
                source[y * row_bytes + x / 8] |= bit;
            if (pixel != ' ')
                mask[y * row_bytes + x / 8] |= bit;
        }
    }
    const Window root = connection_->rootWindow();
    Pixmap source_pixmap = XCreateBitmapFromData(
        display, root, source.data(), static_cast<unsigned>(width), static_cast<unsigned>(height));
    Pixmap mask_pixmap = XCreateBitmapFromData(
        display, root, mask.data(), static_cast<unsigned>(width), static_cast<unsigned>(height));
    auto color = [](uint32_t rgb) {
        XColor result = {};
        // Spreads eight bits over X's sixteen: 0x80 becomes 0x8080 and 0xFF becomes 0xFFFF, so
        // full intensity stays full.
        result.red = static_cast<unsigned short>(((rgb >> 16) & 0xFF) * 0x101);
        result.green = static_cast<unsigned short>(((rgb >> 8) & 0xFF) * 0x101);
        result.blue = static_cast<unsigned short>((rgb & 0xFF) * 0x101);
        return result;
    };
    XColor fore = color(foreground);
    XColor back = color(background);
    const Cursor cursor =
        XCreatePixmapCursor(display, source_pixmap, mask_pixmap, &fore, &back,
                            static_cast<unsigned>(hot_x), static_cast<unsigned>(hot_y));
    XDefineCursor(display, root, cursor);
    // The cursor no longer needs its bitmaps once it is created; the cursor's own id is kept below
    // for the destructor to free.
    XFreePixmap(display, source_pixmap);
    XFreePixmap(display, mask_pixmap);
    cursors_.push_back(cursor);
    return connection_->sync();
}

} // namespace base::test
