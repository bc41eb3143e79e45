#ifndef BASE_DESKTOP_X11_X11_DISPLAY_MODES_H
#define BASE_DESKTOP_X11_X11_DISPLAY_MODES_H

#include "base/desktop/display_modes.h"
#include "base/x11/connection.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace base::x11 {

// The XRandR modes of the X screen's monitors (X11MonitorLayout's ids), on a connection of its
// own, opened again when the server it reached went away (what was kept to restore goes with
// it).
//
// A monitor's modes are those of the first RandR output that shows it (none for a monitor set up
// without an output), in the output's current rotation. A change sets the output's CRTC to the
// mode and the screen to the size that holds every CRTC, without a server grab (another thread of
// the process may wait on the server meanwhile); the screen's physical size keeps its present
// density. The mode an output had before the first change is kept, and restore() puts it back
// with the screen size of then: X keeps no display settings of its own to return to.
class X11DisplayModes final : public DisplayModes
{
public:
    // Null when the display cannot be opened. An empty |display_name| means $DISPLAY.
    static std::unique_ptr<X11DisplayModes> create(const std::string& display_name);
    ~X11DisplayModes() final;

    std::vector<DisplayMode> modes(int64_t monitor_id) final;
    std::optional<DisplayMode> currentMode(int64_t monitor_id) final;
    Result setMode(int64_t monitor_id, const DisplayMode& mode,
                   std::optional<Point> position) final;
    Result restore(int64_t monitor_id) final;
    void restoreAll() final;

    // How many changes of a screen the process's display modes have made (whatever display,
    // whether or not the server took them): a layout that keeps the screen's rectangle reads it
    // again once this moved, without waiting for the server's news. Any thread.
    static uint64_t changesMade();

    // What an output showed before the first change made here.
    struct SavedMode
    {
        XId mode = 0;
        Point position;
        uint16_t rotation = 0;
        Size screen;
    };

private:
    explicit X11DisplayModes(std::unique_ptr<Connection> connection);

    // The connection, opened again when the server went away; null when it cannot be.
    Connection* liveConnection();

    const std::string display_name_;
    std::unique_ptr<Connection> connection_;
    // By output.
    std::map<XId, SavedMode> saved_;

    X11DisplayModes(const X11DisplayModes&) = delete;
    X11DisplayModes& operator=(const X11DisplayModes&) = delete;
};

} // namespace base::x11

#endif // BASE_DESKTOP_X11_X11_DISPLAY_MODES_H
