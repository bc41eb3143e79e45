#ifndef BASE_DESKTOP_DISPLAY_MODES_H
#define BASE_DESKTOP_DISPLAY_MODES_H

#include "base/desktop/size.h"

#include <cstdint>
#include <vector>

namespace base {

// Changes the resolution of a monitor (MonitorLayout's ids) and puts it back. Made by
// DesktopBackend::createDisplayModes and used on one thread; what it changed stays changed when
// it goes (restoreAll() first).
class DisplayModes
{
public:
    virtual ~DisplayModes() = default;

    // Ascending by width, then height; empty for an unknown monitor.
    virtual std::vector<Size> supportedSizes(int64_t monitor_id) = 0;
    virtual bool setSize(int64_t monitor_id, const Size& size) = 0;
    // Back to the mode the monitor had before the first change made through this object.
    virtual void restore(int64_t monitor_id) = 0;
    virtual void restoreAll() = 0;
};

} // namespace base

#endif // BASE_DESKTOP_DISPLAY_MODES_H
