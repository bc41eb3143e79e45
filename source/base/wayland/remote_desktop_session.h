#ifndef BASE_WAYLAND_REMOTE_DESKTOP_SESSION_H
#define BASE_WAYLAND_REMOTE_DESKTOP_SESSION_H

#include "base/desktop/point.h"
#include "base/desktop/size.h"
#include "base/threading/thread_checker.h"

#include <chrono>
#include <cstdarg>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <systemd/sd-bus.h>

namespace base::wayland {

// One remote-desktop session of GNOME's compositor with a screen cast tied to it: the monitors'
// pictures as PipeWire streams (with the pointer as stream metadata) and the input calls that
// drive the desktop, over a D-Bus connection of the session's own on the user's session bus. The
// compositor ends the session when that connection goes, so the session lives exactly as long as
// this object.
//
// Threads: made, used and destroyed on one thread (sd-bus connections are not thread-safe); other
// threads post to that thread. Every call answers at once or after at most 5 s (its time-out); only
// start() waits longer (for the streams). Nothing calls back: the owner learns of the end through
// dispatch() or closed(), and may poll busFd() for readability to know when to call dispatch().
// The PipeWire nodes named by streams() may be consumed on any thread, as long as the session
// lives: the compositor removes them when the session ends.
class RemoteDesktopSession
{
public:
    enum class Error
    {
        kNone,
        // The session bus has no remote-desktop and screen-cast services (not GNOME on Wayland,
        // or no session bus): trying again does not help.
        kUnavailable,
        // A call was refused or failed, or the streams did not come in time.
        kFailed,
        // The compositor closed the session or left the bus.
        kClosed,
    };

    // The compositor's ways of showing the pointer in a stream.
    enum class CursorMode : uint32_t
    {
        kHidden = 0,
        kEmbedded = 1,
        kMetadata = 2,
    };

    // Axes of NotifyPointerAxisDiscrete.
    enum class Axis : uint32_t
    {
        kVertical = 0,
        kHorizontal = 1,
    };

    struct Options
    {
        // Empty: the session bus of DBUS_SESSION_BUS_ADDRESS (or the runtime folder's).
        std::string bus_address;
        // The monitors to record by connector name ("Meta-0"); empty: every monitor.
        std::vector<std::string> connectors;
        CursorMode cursor_mode = CursorMode::kMetadata;
        // How long start() waits for the compositor to announce every stream.
        std::chrono::milliseconds start_timeout{10000};
    };

    // One recorded monitor.
    struct Stream
    {
        // The stream's object path, which the absolute pointer motion names.
        std::string path;
        std::string connector;
        // The PipeWire node that carries the pictures.
        uint32_t node_id = 0;
        // Where the monitor lies on the desktop and its size in pixels (logical layout).
        Point position;
        Size size;
    };

    // The session with every stream announced, or null with |*error| (and |*error_text| when not
    // null) telling why, after one log line naming the failed step.
    static std::unique_ptr<RemoteDesktopSession> start(const Options& options, Error* error,
                                                       std::string* error_text = nullptr);
    // Stops the session unless the compositor closed it.
    ~RemoteDesktopSession();

    const std::vector<Stream>& streams() const { return streams_; }
    const std::string& remoteDesktopPath() const { return remote_desktop_path_; }
    const std::string& screenCastPath() const { return screen_cast_path_; }
    const std::string& sessionId() const { return session_id_; }

    // Input, each a blocking call that answers whether the compositor took it (a failure is
    // logged). |x| and |y| are in the stream's own pixels.
    bool notifyPointerMotionAbsolute(const std::string& stream_path, double x, double y);
    // A move by |dx|, |dy| pixels from where the pointer is.
    bool notifyPointerMotionRelative(double dx, double dy);
    // |button| is a Linux input event code (BTN_LEFT is 0x110).
    bool notifyPointerButton(int32_t button, bool pressed);
    bool notifyPointerAxisDiscrete(Axis axis, int32_t steps);
    // |keycode| is a Linux input event code (KEY_A is 30), not an X key code.
    bool notifyKeyboardKeycode(uint32_t keycode, bool pressed);

    // Handles what the bus delivered without waiting; false once the session is closed.
    bool dispatch();
    bool closed() const { return closed_; }
    // Whether the compositor itself closed the session (its Closed signal) and stayed on the bus:
    // the desktop's own control stopped it, PipeWire went away, or a recorded monitor did. False
    // while the session runs, and when the compositor left the bus or the connection failed.
    bool closedByCompositor() const { return closed_by_compositor_; }
    // Why the session closed, in words for the log; empty while it runs.
    const std::string& closeReason() const { return close_reason_; }
    // The connection's descriptor: readable when dispatch() has something to handle.
    int busFd() const;
    // The session's connection, for the facilities that add their own calls and signal matches
    // on the session's object (the clipboard), on this object's thread; dispatch() runs their
    // handlers.
    sd_bus* bus() const { return bus_; }

private:
    RemoteDesktopSession() = default;
    bool open(const Options& options, Error* error, std::string* error_text);
    // Blocking method calls; a failure leaves its text in last_error_.
    bool callv(const char* what, const char* destination, const char* path, const char* interface,
               const char* member, sd_bus_message** reply, const char* types, va_list arguments);
    bool call(const char* what, const char* destination, const char* path, const char* interface,
              const char* member, sd_bus_message** reply, const char* types, ...);
    // A call on the remote-desktop session whose reply is only looked at for an error.
    bool notify(const char* member, const char* types, ...);
    void markClosed(const std::string& reason, bool by_compositor = false);

    static int onStreamAdded(sd_bus_message* message, void* user_data, sd_bus_error* error);
    static int onClosed(sd_bus_message* message, void* user_data, sd_bus_error* error);
    static int onNameOwnerChanged(sd_bus_message* message, void* user_data, sd_bus_error* error);

    [[no_unique_address]] ThreadChecker thread_checker_;
    sd_bus* bus_ = nullptr;
    std::vector<sd_bus_slot*> slots_;
    std::string remote_desktop_path_;
    std::string screen_cast_path_;
    std::string session_id_;
    std::vector<Stream> streams_;
    std::string last_error_;
    bool last_error_unavailable_ = false;
    bool closed_ = false;
    bool closed_by_compositor_ = false;
    std::string close_reason_;

    RemoteDesktopSession(const RemoteDesktopSession&) = delete;
    RemoteDesktopSession& operator=(const RemoteDesktopSession&) = delete;
};

} // namespace base::wayland

#endif // BASE_WAYLAND_REMOTE_DESKTOP_SESSION_H
