#ifndef BASE_DESKTOP_DISPLAY_MODES_H
#define BASE_DESKTOP_DISPLAY_MODES_H

#include "base/desktop/point.h"
#include "base/desktop/size.h"

#include <cstdint>
#include <optional>
#include <vector>

namespace base {

// One mode a monitor can show.
struct DisplayMode
{
    // On the desktop, in the monitor's present rotation.
    Size size;
    // Hertz, rounded; 0 when the desktop does not say.
    uint32_t refresh_rate = 0;
    // Degrees clockwise the picture is turned: 0, 90, 180 or 270.
    int rotation = 0;

    bool operator==(const DisplayMode& other) const = default;
};

// Changes the mode of a monitor (MonitorLayout's ids) and puts it back. Made by
// DesktopBackend::createDisplayModes and used on one thread at a time; what it changed stays
// changed when it goes (restoreAll() first).
class DisplayModes
{
public:
    enum class Result
    {
        DONE,
        // The monitor or the mode does not exist (any more).
        NO_SUCH_MODE,
        // The desktop refused or cannot be reached.
        FAILED
    };

    virtual ~DisplayModes() = default;

    // The modes of |monitor_id| in the desktop's order; empty for an unknown monitor or one that
    // has no modes of its own.
    virtual std::vector<DisplayMode> modes(int64_t monitor_id) = 0;
    // What the monitor shows now; nothing for an unknown monitor or one without modes.
    virtual std::optional<DisplayMode> currentMode(int64_t monitor_id) = 0;
    // Sets the first of modes() with |mode|'s size and refresh rate, the monitor's top-left
    // corner at |position| (where it is when none). The desktop grows or shrinks to hold every
    // monitor.
    virtual Result setMode(int64_t monitor_id, const DisplayMode& mode,
                           std::optional<Point> position) = 0;
    // Back to the mode the monitor had before the first change made through this object; DONE
    // when nothing was changed.
    virtual Result restore(int64_t monitor_id) = 0;
    virtual void restoreAll() = 0;
};

} // namespace base

#endif // BASE_DESKTOP_DISPLAY_MODES_H
