#include "base/desktop/x11/x11_monitor_layout.h"

#include "base/x11/connection.h"
#include "base/x11/monitors.h"
#include "base/x11/resources.h"

#include <X11/Xlib.h>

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
    : connection_(std::move(connection))
{}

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
    if (!connection_->checkAlive())
        return Rect();
    // The root window holds every monitor.
    return Rect::makeSize(connection_->rootSize());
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
