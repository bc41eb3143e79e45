#include "base/desktop/x11/x11_monitor_layout.h"

#include "base/desktop/x11/x11_display_modes.h"
#include "base/x11/connection.h"
#include "base/x11/monitors.h"
#include "base/x11/resources.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

#include <poll.h>

namespace base::x11 {

// static
std::unique_ptr<X11MonitorLayout> X11MonitorLayout::create(const std::string& display_name)
{
    std::unique_ptr<Connection> connection = Connection::open(display_name);
    if (!connection)
        return nullptr;
    return std::unique_ptr<X11MonitorLayout>(new X11MonitorLayout(std::move(connection)));
}

X11MonitorLayout::X11MonitorLayout(std::unique_ptr<Connection> connection)
    : connection_(std::move(connection)), changes_made_(X11DisplayModes::changesMade())
{
    // Sent with the first request, before anything is read and kept.
    if (connection_->randr().present)
        XRRSelectInput(connection_->display(), connection_->rootWindow(), RRScreenChangeNotifyMask);
}

X11MonitorLayout::~X11MonitorLayout() = default;

std::optional<std::vector<DesktopMonitor>> X11MonitorLayout::monitors()
{
    if (!connection_->checkAlive())
        return std::nullopt;
    const std::vector<Monitor> found = queryMonitors(connection_.get());
    if (found.empty())
        return std::nullopt;
    const int dpi = resourceDpi(connection_.get());
    std::vector<DesktopMonitor> monitors;
    for (const Monitor& monitor : found)
    {
        DesktopMonitor& entry = monitors.emplace_back();
        entry.id = static_cast<int64_t>(monitors.size() - 1);
        entry.name = monitor.name;
        entry.rect = monitor.rect;
        entry.dpi = Point(dpi, dpi);
        entry.primary = monitor.primary;
    }
    return monitors;
}

Rect X11MonitorLayout::desktopRect()
{
    takeNews();
    if (desktop_rect_ && !connection_->isBroken())
        return *desktop_rect_;
    if (!connection_->checkAlive())
        return Rect();
    // What the look at the socket brought in is older than the reply to come.
    handleQueuedEvents();
    const Rect rect = Rect::makeSize(connection_->rootSize());
    if (!connection_->isBroken() && !rect.isEmpty())
        desktop_rect_ = rect;
    return rect;
}

void X11MonitorLayout::forgetDesktopRect()
{
    desktop_rect_.reset();
}

bool X11MonitorLayout::buttonsSwapped()
{
    takeNews();
    if (buttons_swapped_ && !connection_->isBroken())
        return *buttons_swapped_;
    if (!connection_->checkAlive())
        return false;
    handleQueuedEvents();
    unsigned char map[3] = {};
    const bool swapped = XGetPointerMapping(connection_->display(), map, 3) >= 3 && map[0] == 3;
    if (!connection_->isBroken())
        buttons_swapped_ = swapped;
    return swapped;
}

void X11MonitorLayout::takeNews()
{
    const uint64_t changes_made = X11DisplayModes::changesMade();
    if (changes_made != changes_made_)
    {
        changes_made_ = changes_made;
        desktop_rect_.reset();
    }
    // A clock read, not a system call.
    const auto now = std::chrono::steady_clock::now();
    if (now - last_look_ >= kNewsInterval)
    {
        last_look_ = now;
        // Only news is read here. A server that went away is left to the next request, as where
        // nothing is looked at: the caller that meets the loss there forgets what it kept.
        pollfd socket = {connection_->fd(), POLLIN, 0};
        if (!connection_->isBroken() && ::poll(&socket, 1, 0) == 1 && socket.revents == POLLIN)
            connection_->checkAlive();
    }
    handleQueuedEvents();
}

void X11MonitorLayout::handleQueuedEvents()
{
    ::Display* display = connection_->display();
    const int screen_change = connection_->randr().event_base + RRScreenChangeNotify;
    // The queue's length as it stands (what XEventsQueued(QueuedAlready) answers, without taking
    // the display's lock): the connection is this thread's alone.
    while (!connection_->isBroken() && QLength(display) > 0)
    {
        XEvent event;
        XNextEvent(display, &event);
        if (connection_->randr().present && event.type == screen_change)
        {
            // Xlib's own idea of the screen's size follows too.
            XRRUpdateConfiguration(&event);
            desktop_rect_.reset();
        }
        else if (event.type == MappingNotify && event.xmapping.request == MappingPointer)
        {
            buttons_swapped_.reset();
        }
    }
}

uint32_t X11MonitorLayout::bitsPerPixel()
{
    if (!connection_->checkAlive())
        return kDefaultBitsPerPixel;
    ::Display* display = connection_->display();
    const int depth = DefaultDepth(display, connection_->screenNumber());
    int count = 0;
    XPixmapFormatValues* formats = XListPixmapFormats(display, &count);
    uint32_t bits = static_cast<uint32_t>(depth);
    for (int i = 0; i < count; ++i)
    {
        if (formats[i].depth == depth)
            bits = static_cast<uint32_t>(formats[i].bits_per_pixel);
    }
    if (formats)
        XFree(formats);
    return bits;
}

} // namespace base::x11
