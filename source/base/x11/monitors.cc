/*
 * Copies the server's XRandR monitor list into plain Monitor values and releases Xlib's own copy
 * before returning. If that route is unavailable or yields nothing, a single entry is built from
 * the root window's size, so callers need no separate path for older servers.
 */
#include "base/x11/monitors.h"

#include <X11/Xlib.h>
#include <X11/extensions/Xrandr.h>

namespace base::x11 {

std::vector<Monitor> queryMonitors(Connection* connection)
{
    std::vector<Monitor> monitors;
    if (connection->isBroken())
        return monitors;

    ::Display* display = connection->display();
    const Connection::Extension& randr = connection->randr();
    // Versions 1.5 and 2.0 pass, while 1.4 goes on to the root window below.
    if (randr.present && (randr.major_version > 1 || randr.minor_version >= 5))
    {
        int count = 0;
        XRRMonitorInfo* info = XRRGetMonitors(display, connection->rootWindow(), True, &count);
        for (int i = 0; i < count; ++i)
        {
            Monitor monitor;
            // A monitor without a name atom, or whose atom cannot be read, keeps an empty name.
            if (char* name = info[i].name ? XGetAtomName(display, info[i].name) : nullptr)
            {
                monitor.name = name;
                XFree(name);
            }
            monitor.rect = Rect::makeXYWH(info[i].x, info[i].y, info[i].width, info[i].height);
            monitor.width_mm = info[i].mwidth;
            monitor.height_mm = info[i].mheight;
            monitor.primary = info[i].primary;
            for (int j = 0; j < info[i].noutput; ++j)
                monitor.outputs.push_back(info[i].outputs[j]);
            monitors.push_back(std::move(monitor));
        }
        if (info)
            XRRFreeMonitors(info);
        // Forgets errors of these requests, which would otherwise make a later sync() report
        // failure.
        connection->takeError();
    }
    if (monitors.empty())
    {
        const Size root = connection->rootSize();
        // The size is empty when its query failed, and then the list stays empty too.
        if (!root.isEmpty())
        {
            Monitor monitor;
            monitor.name = kRootMonitorName;
            monitor.rect = Rect::makeSize(root);
            monitor.width_mm = DisplayWidthMM(display, connection->screenNumber());
            monitor.height_mm = DisplayHeightMM(display, connection->screenNumber());
            // The only screen there is.
            monitor.primary = true;
            monitors.push_back(std::move(monitor));
        }
    }
    return monitors;
}

} // namespace base::x11
