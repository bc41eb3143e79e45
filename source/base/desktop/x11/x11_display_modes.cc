/*
 * Lists, changes and restores the modes of monitors through RandR. A public call first gets a
 * working connection from liveConnection(), turns the monitor's index into its first output, and
 * reads that output, its CRTC and the screen's resources into an OutputState. setCrtc() applies a
 * mode together with the screen size it needs. Before the first change of an output setMode()
 * notes its former state in |saved_|; restore() goes back to it and forgets it on success. A
 * process-wide counter tells other code that a change was attempted.
 */
#include "base/desktop/x11/x11_display_modes.h"

#include "base/desktop/rect.h"
#include "base/logging.h"
#include "base/x11/monitors.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <algorithm>
#include <atomic>
#include <cmath>
#include <vector>

namespace base::x11 {

namespace {

constexpr double kMillimetresPerInch = 25.4;
// What a screen that reports no physical size is taken to draw at.
constexpr double kDefaultDpi = 96;
// Leaves out the reflection bits, which RandR keeps in the same value.
constexpr Rotation kRotations = RR_Rotate_0 | RR_Rotate_90 | RR_Rotate_180 | RR_Rotate_270;

// X11DisplayModes::changesMade(); moved once the server has answered a change.
std::atomic<uint64_t> g_changes_made{0};

struct ResourcesDeleter
{
    void operator()(XRRScreenResources* resources) const { XRRFreeScreenResources(resources); }
};
struct OutputInfoDeleter
{
    void operator()(XRROutputInfo* info) const { XRRFreeOutputInfo(info); }
};
struct CrtcInfoDeleter
{
    void operator()(XRRCrtcInfo* info) const { XRRFreeCrtcInfo(info); }
};
using Resources = std::unique_ptr<XRRScreenResources, ResourcesDeleter>;
using OutputInfo = std::unique_ptr<XRROutputInfo, OutputInfoDeleter>;
using CrtcInfo = std::unique_ptr<XRRCrtcInfo, CrtcInfoDeleter>;

int degreesOf(Rotation rotation)
{
    switch (rotation & kRotations)
    {
        case RR_Rotate_90:
            return 90;
        case RR_Rotate_180:
            return 180;
        case RR_Rotate_270:
            return 270;
        default:
            return 0;
    }
}

bool isSideways(Rotation rotation)
{
    return rotation & (RR_Rotate_90 | RR_Rotate_270);
}

// The result points into |resources| and is valid only as long as they are.
const XRRModeInfo* findMode(const XRRScreenResources& resources, RRMode id)
{
    for (int i = 0; i < resources.nmode; ++i)
    {
        if (resources.modes[i].id == id)
            return &resources.modes[i];
    }
    return nullptr;
}

// The refresh rate in hertz, 0 when the mode has no timings.
uint32_t refreshOf(const XRRModeInfo& mode)
{
    const double total = static_cast<double>(mode.hTotal) * static_cast<double>(mode.vTotal);
    if (total <= 0)
        return 0;
    // Rounded to whole hertz: a clock of 148500000 over 2200 × 1125 gives 60, and 59.94 becomes 60
    // too. setMode() compares these rounded values.
    return static_cast<uint32_t>(std::lround(static_cast<double>(mode.dotClock) / total));
}

// The size a mode gives on the screen in |rotation|.
Size sizeOf(const XRRModeInfo& mode, Rotation rotation)
{
    const int32_t width = static_cast<int32_t>(mode.width);
    const int32_t height = static_cast<int32_t>(mode.height);
    // A 1920 × 1080 mode turned by 90 degrees takes 1080 × 1920 on the screen.
    return isSideways(rotation) ? Size(height, width) : Size(width, height);
}

DisplayMode displayModeOf(const XRRModeInfo& mode, Rotation rotation)
{
    return DisplayMode{sizeOf(mode, rotation), refreshOf(mode), degreesOf(rotation)};
}

// The output that shows a monitor, its CRTC's state and the screen's resources.
struct OutputState
{
    Resources resources;
    XId output = None;
    OutputInfo output_info;
    CrtcInfo crtc_info;

    Rotation rotation() const { return crtc_info ? crtc_info->rotation : RR_Rotate_0; }
};

std::optional<OutputState> outputState(Connection* connection, XId output)
{
    if (output == None || !connection->randr().present)
        return std::nullopt;
    ::Display* display = connection->display();
    OutputState state;
    // The "Current" call returns what the server already knows, without the slow probing of the
    // outputs that XRRGetScreenResources may cause.
    state.resources.reset(XRRGetScreenResourcesCurrent(display, connection->rootWindow()));
    if (!state.resources)
        return std::nullopt;
    state.output = output;
    state.output_info.reset(XRRGetOutputInfo(display, state.resources.get(), output));
    if (!state.output_info)
    {
        connection->takeError();
        return std::nullopt;
    }
    // An output that is switched off has no CRTC. The state is still returned, with |crtc_info|
    // null, so its modes can be listed; callers that need the CRTC check for it.
    if (state.output_info->crtc != None)
    {
        state.crtc_info.reset(
            XRRGetCrtcInfo(display, state.resources.get(), state.output_info->crtc));
    }
    // A failed CRTC query leaves |crtc_info| null; its error is dropped so that it is not blamed
    // on a later request.
    connection->takeError();
    return state;
}

// The first output of monitor |monitor_id|; None for an unknown monitor or one without outputs.
XId outputOf(Connection* connection, int64_t monitor_id)
{
    const std::vector<Monitor> monitors = queryMonitors(connection);
    if (monitor_id < 0 || monitor_id >= static_cast<int64_t>(monitors.size()))
        return None;
    const Monitor& monitor = monitors[static_cast<size_t>(monitor_id)];
    return monitor.outputs.empty() ? None : monitor.outputs.front();
}

// The screen size in millimetres for |pixels| at the screen's present density.
int millimetres(int32_t pixels, int current_pixels, int current_mm)
{
    // Keeps the dots per inch: if 1920 pixels are 508 mm, 1280 pixels become 339 mm. The result is
    // at least 1, as a size of 0 would read as unknown.
    if (current_pixels > 0 && current_mm > 0)
        return std::max(1, static_cast<int>(std::lround(static_cast<double>(pixels) * current_mm /
                                                        current_pixels)));
    // Without a known density 96 dpi is used, so 1920 pixels give 508 mm.
    return std::max(1, static_cast<int>(std::lround(pixels * kMillimetresPerInch / kDefaultDpi)));
}

// Brings Xlib's idea of the screen (its physical size) up to date with the changes the server
// has announced.
void updateScreenConfiguration(Connection* connection)
{
    ::Display* display = connection->display();
    // The round trip brings in the events the server has already sent; False keeps them in the
    // queue for the loop below.
    XSync(display, False);
    const int screen_change = connection->randr().event_base + RRScreenChangeNotify;
    while (!connection->isBroken() && XPending(display) > 0)
    {
        XEvent event;
        XNextEvent(display, &event);
        // Xlib does not refresh its stored screen size by itself. Other events are taken off the
        // queue and dropped.
        if (event.type == screen_change)
            XRRUpdateConfiguration(&event);
    }
}

// Sets |state|'s CRTC to |mode| at |position| and the screen to the size that holds every CRTC
// (at least |min_screen|). Grows the screen before the CRTC and shrinks it after, so that every
// CRTC always fits.
DisplayModes::Result setCrtc(Connection* connection, const OutputState& state, RRMode mode,
                             const Point& position, Rotation rotation, const Size& min_screen)
{
    ::Display* display = connection->display();
    const XRRModeInfo* info = findMode(*state.resources, mode);
    if (!info)
        return DisplayModes::Result::NO_SUCH_MODE;
    if (!state.crtc_info)
        return DisplayModes::Result::FAILED;
    const RRCrtc crtc = state.output_info->crtc;

    Rect bounds = Rect::makeSize(min_screen);
    const Size mode_size = sizeOf(*info, rotation);
    bounds.unionWith(
        Rect::makeXYWH(position.x(), position.y(), mode_size.width(), mode_size.height()));
    for (int i = 0; i < state.resources->ncrtc; ++i)
    {
        if (state.resources->crtcs[i] == crtc)
            continue;
        // The width and height reported for a CRTC already include its rotation, unlike those of a
        // mode. One without a mode shows nothing and needs no room.
        CrtcInfo other(XRRGetCrtcInfo(display, state.resources.get(), state.resources->crtcs[i]));
        if (other && other->mode != None)
        {
            bounds.unionWith(Rect::makeXYWH(other->x, other->y, static_cast<int32_t>(other->width),
                                            static_cast<int32_t>(other->height)));
        }
    }
    // The screen starts at 0,0, so the far edges give its size: 1920 × 1080 at the origin and 1280
    // × 1024 at x = 1920 need 3200 × 1080.
    const Size target(bounds.right(), bounds.bottom());

    int min_width = 0;
    int min_height = 0;
    int max_width = 0;
    int max_height = 0;
    // Checked before the first change, so a size the server cannot give leaves the display as it
    // was.
    if (!XRRGetScreenSizeRange(display, connection->rootWindow(), &min_width, &min_height,
                               &max_width, &max_height) ||
        target.width() > max_width || target.height() > max_height)
    {
        connection->takeError();
        return DisplayModes::Result::FAILED;
    }

    const int screen = connection->screenNumber();
    // Must come before the sizes are read: DisplayWidthMM() and DisplayHeightMM() return Xlib's
    // stored values, and pixels and millimetres of different configurations would give a wrong
    // density.
    updateScreenConfiguration(connection);
    const Size current = connection->rootSize();
    const int current_width_mm = DisplayWidthMM(display, screen);
    const int current_height_mm = DisplayHeightMM(display, screen);
    // Both resizes reckon from the density read above, so the intermediate size does not add a
    // second rounding.
    auto setScreenSize = [&](const Size& size) {
        XRRSetScreenSize(display, connection->rootWindow(), size.width(), size.height(),
                         millimetres(size.width(), current.width(), current_width_mm),
                         millimetres(size.height(), current.height(), current_height_mm));
    };

    // No server grab around the steps: while the server serves this connection alone, any other
    // thread of the process that waits on it (opening a connection, with Xlib's global lock
    // held) stops this one too, at its next request that needs that lock. Each step is whole
    // on its own, and the screen always holds every CRTC between them.
    connection->takeError();
    // The larger of old and new on each axis: going from 1920 × 1080 to 1080 × 1920 passes through
    // 1920 × 1920, which holds the CRTC before and after.
    const Size larger(std::max(current.width(), target.width()),
                      std::max(current.height(), target.height()));
    if (larger != current)
        setScreenSize(larger);
    // The CRTC's present outputs are passed again, so outputs showing the same picture stay
    // together.
    const Status status = XRRSetCrtcConfig(display, state.resources.get(), crtc, CurrentTime,
                                           position.x(), position.y(), mode, rotation,
                                           state.crtc_info->outputs, state.crtc_info->noutput);
    // After a refusal the CRTC still has its old mode, which might not fit the smaller screen.
    if (status == RRSetConfigSuccess && target != larger)
        setScreenSize(target);
    const bool synced = connection->sync();
    connection->takeError();
    // Counted for a failure as well, since the screen may already have been resized.
    g_changes_made.fetch_add(1, std::memory_order_release);
    return status == RRSetConfigSuccess && synced ? DisplayModes::Result::DONE
                                                  : DisplayModes::Result::FAILED;
}

} // namespace

// static
std::unique_ptr<X11DisplayModes> X11DisplayModes::create(const std::string& display_name)
{
    std::unique_ptr<Connection> connection = Connection::open(display_name);
    if (!connection)
        return nullptr;
    return std::unique_ptr<X11DisplayModes>(new X11DisplayModes(std::move(connection)));
}

// Members are initialized in the order of their declaration, so |display_name_| has to be declared
// before |connection_|: it is read from the connection before that is moved away.
X11DisplayModes::X11DisplayModes(std::unique_ptr<Connection> connection)
    : display_name_(connection->displayName()), connection_(std::move(connection))
{
    if (connection_->randr().present)
    {
        // Asks for the events that updateScreenConfiguration() feeds to Xlib.
        XRRSelectInput(connection_->display(), connection_->rootWindow(), RRScreenChangeNotifyMask);
    }
}

X11DisplayModes::~X11DisplayModes() = default;

// static
uint64_t X11DisplayModes::changesMade()
{
    return g_changes_made.load(std::memory_order_acquire);
}

// Returns null when the display cannot be reopened; the next call tries again. The pointer is good
// until a later call replaces the connection.
Connection* X11DisplayModes::liveConnection()
{
    if (connection_ && connection_->checkAlive())
        return connection_.get();
    // The outputs and modes kept belong to the server that went away.
    saved_.clear();
    connection_ = Connection::open(display_name_);
    if (connection_ && connection_->randr().present)
    {
        // Event selection belongs to a connection, so a new one has to ask again.
        XRRSelectInput(connection_->display(), connection_->rootWindow(), RRScreenChangeNotifyMask);
    }
    return connection_.get();
}

std::vector<DisplayMode> X11DisplayModes::modes(int64_t monitor_id)
{
    Connection* connection = liveConnection();
    if (!connection)
        return {};
    std::optional<OutputState> state = outputState(connection, outputOf(connection, monitor_id));
    if (!state)
        return {};
    std::vector<DisplayMode> modes;
    for (int i = 0; i < state->output_info->nmode; ++i)
    {
        // Sizes are given in the rotation of the moment, so they can be handed back to setMode()
        // while it stays the same.
        if (const XRRModeInfo* info = findMode(*state->resources, state->output_info->modes[i]))
            modes.push_back(displayModeOf(*info, state->rotation()));
    }
    return modes;
}

std::optional<DisplayMode> X11DisplayModes::currentMode(int64_t monitor_id)
{
    Connection* connection = liveConnection();
    if (!connection)
        return std::nullopt;
    std::optional<OutputState> state = outputState(connection, outputOf(connection, monitor_id));
    if (!state || !state->crtc_info)
        return std::nullopt;
    const XRRModeInfo* info = findMode(*state->resources, state->crtc_info->mode);
    if (!info)
        return std::nullopt;
    return displayModeOf(*info, state->rotation());
}

DisplayModes::Result X11DisplayModes::setMode(int64_t monitor_id, const DisplayMode& wanted,
                                              std::optional<Point> position)
{
    Connection* connection = liveConnection();
    if (!connection)
        return Result::FAILED;
    std::optional<OutputState> state = outputState(connection, outputOf(connection, monitor_id));
    if (!state)
        return Result::NO_SUCH_MODE;
    if (!state->crtc_info)
        return Result::FAILED;
    const Rotation rotation = state->crtc_info->rotation;

    RRMode mode = None;
    // The first mode with the wanted size and rounded rate wins. The rotation in |wanted| is not
    // looked at; the CRTC keeps its own.
    for (int i = 0; i < state->output_info->nmode && mode == None; ++i)
    {
        const XRRModeInfo* info = findMode(*state->resources, state->output_info->modes[i]);
        if (info && sizeOf(*info, rotation) == wanted.size &&
            refreshOf(*info) == wanted.refresh_rate)
        {
            mode = info->id;
        }
    }
    if (mode == None)
        return Result::NO_SUCH_MODE;

    // Only the state before the first change is kept: after 1920 to 1280 to 1024, restore()
    // returns to 1920. It is noted before the attempt, so a change that fails halfway can be
    // undone too.
    if (!saved_.contains(state->output))
    {
        saved_[state->output] = {state->crtc_info->mode,
                                 Point(state->crtc_info->x, state->crtc_info->y), rotation,
                                 connection->rootSize()};
    }
    return setCrtc(connection, *state, mode,
                   position.value_or(Point(state->crtc_info->x, state->crtc_info->y)), rotation,
                   Size());
}

DisplayModes::Result X11DisplayModes::restore(int64_t monitor_id)
{
    Connection* connection = liveConnection();
    if (!connection)
        return Result::FAILED;
    const XId output = outputOf(connection, monitor_id);
    auto it = saved_.find(output);
    // An output never changed here, or an unknown monitor, has nothing to put back, which counts
    // as done.
    if (it == saved_.end())
        return Result::DONE;
    std::optional<OutputState> state = outputState(connection, output);
    if (!state)
        return Result::DONE;
    const SavedMode saved = it->second;
    // The former screen size is the minimum, so a screen that was larger than its monitors gets
    // that room back.
    const Result result = setCrtc(connection, *state, saved.mode, saved.position,
                                  static_cast<Rotation>(saved.rotation), saved.screen);
    // After a failure the saved state stays for another try.
    if (result == Result::DONE)
        saved_.erase(output);
    return result;
}

void X11DisplayModes::restoreAll()
{
    Connection* connection = liveConnection();
    if (!connection)
        return;
    const std::vector<Monitor> monitors = queryMonitors(connection);
    for (size_t i = 0; i < monitors.size(); ++i)
    {
        // One failure does not stop the others. Monitors that were not changed return DONE at
        // once.
        const Result result = restore(static_cast<int64_t>(i));
        if (result != Result::DONE)
            LOG(WARNING) << "Monitor " << monitors[i].name << " keeps its changed mode";
    }
}

} // namespace base::x11
