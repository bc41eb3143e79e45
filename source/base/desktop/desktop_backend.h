#ifndef BASE_DESKTOP_DESKTOP_BACKEND_H
#define BASE_DESKTOP_DESKTOP_BACKEND_H

#include "base/desktop/desktop_appearance.h"
#include "base/desktop/display_modes.h"
#include "base/desktop/frame_source.h"
#include "base/desktop/input_injection.h"
#include "base/desktop/local_input_blocker.h"
#include "base/desktop/local_input_watch.h"
#include "base/desktop/monitor_layout.h"
#include "base/desktop/remote_cursor_overlay.h"
#include "base/desktop/session_clipboard.h"

#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class TaskRunner;

// What kind of desktop a login session shows, which decides the backend that serves it.
enum class DesktopKind
{
    // No desktop the agents can reach.
    NONE,
    // An X server, reached through DISPLAY.
    X11,
    // A Wayland compositor. Its sessions usually also name an X display (Xwayland), which shows
    // only the X clients: such a session is still a Wayland one.
    WAYLAND
};

const char* desktopKindName(DesktopKind kind);

// The variables of a session that tell its kind, as its own processes see them.
struct DesktopSessionVariables
{
    std::string display = {};         // DISPLAY
    std::string wayland_display = {}; // WAYLAND_DISPLAY
    std::string session_type = {};    // XDG_SESSION_TYPE ("x11", "wayland", "tty")
    // XDG_CURRENT_DESKTOP: the desktop's names, most specific first, ':' between them
    // ("ubuntu:GNOME", "sway"). Tells one compositor's backend from another's.
    std::string current_desktop = {};

    bool operator==(const DesktopSessionVariables& other) const = default;
};

// Wayland when XDG_SESSION_TYPE is "wayland" or WAYLAND_DISPLAY is set, whatever DISPLAY says;
// else X11 when DISPLAY is set; else NONE.
DesktopKind desktopKindOf(const DesktopSessionVariables& variables);

// The facilities a backend may serve.
enum class DesktopFacility
{
    FRAMES,
    INPUT_INJECTION,
    LOCAL_INPUT_BLOCKING,
    MONITORS,
    DISPLAY_MODES,
    LOCAL_INPUT_WATCH,
    REMOTE_CURSOR_OVERLAY,
    CLIPBOARD,
    APPEARANCE
};

const char* desktopFacilityName(DesktopFacility facility);

// How a desktop's pictures are read.
enum class FrameReading
{
    // From a sharing the desktop runs at its own pace, shown to the person at the computer, who
    // may stop it (a compositor's screen cast). ScreenCapturerBackend captures it.
    SHARED_BY_DESKTOP,
    // When asked, from as many sources at once as a caller keeps (a compositor's screen copy).
    // ScreenCapturerBackend captures it, at the caller's pace.
    ON_REQUEST,
    // When asked, as the Windows capture interfaces read a display: the duplication, GDI and
    // mirror capturers, which keep a source per monitor, run on it (the X server).
    AS_WINDOWS_DISPLAY
};

// The desktop of one login session, as the agents of that session reach it: hands out each
// facility the desktop offers, or null when the backend cannot serve it; a caller then logs
// unsupported() once and switches its feature off (a Wayland desktop, for one, has no way to
// block local input).
//
// The backend may be used from any thread. Every facility it hands out belongs to the thread
// that asked for it (the capture thread, the input thread, the clipboard thread), which uses and
// destroys it; a facility may not outlive its backend.
class DesktopBackend
{
public:
    virtual ~DesktopBackend() = default;

    virtual DesktopKind kind() const = 0;

    // The whole virtual desktop (FrameSource), or one monitor of MonitorLayout.
    static constexpr int64_t kWholeDesktop = -1;

    // A backend overrides what it serves; each facility it does not is null here, and
    // supports() false, so a backend that serves little writes only that.

    // |monitor_id| is kWholeDesktop or an id from MonitorLayout. Null when the monitor does not
    // exist (any more) or the backend has no frames.
    virtual std::unique_ptr<FrameSource> createFrameSource(int64_t /* monitor_id */)
    {
        return nullptr;
    }
    virtual std::unique_ptr<InputInjection> createInputInjection() { return nullptr; }
    virtual std::unique_ptr<LocalInputBlocker> createLocalInputBlocker() { return nullptr; }
    virtual std::unique_ptr<MonitorLayout> createMonitorLayout() { return nullptr; }
    virtual std::unique_ptr<DisplayModes> createDisplayModes() { return nullptr; }
    // |listener| must outlive the watch; it is called on |task_runner|.
    virtual std::unique_ptr<LocalInputWatch> createLocalInputWatch(
        LocalInputWatch::Listener* /* listener */, std::shared_ptr<TaskRunner> /* task_runner */)
    {
        return nullptr;
    }
    virtual std::unique_ptr<RemoteCursorOverlay> createRemoteCursorOverlay() { return nullptr; }
    // |delegate| must outlive the clipboard; it is called on |task_runner|.
    virtual std::unique_ptr<SessionClipboard> createClipboard(
        SessionClipboard::Delegate* /* delegate */, std::shared_ptr<TaskRunner> /* task_runner */)
    {
        return nullptr;
    }
    // The desktop's appearance switches (a backend whose desktop keeps them serves APPEARANCE).
    virtual std::unique_ptr<DesktopAppearance> createDesktopAppearance() { return nullptr; }

    // Whether the backend serves |facility| at all (a create call may still fail for want of a
    // resource). Tells the caller what to switch off before it asks.
    virtual bool supports(DesktopFacility /* facility */) const { return false; }

    // Whether the session shows a desktop at all. False only for a session without one, where a
    // facility's failure means "nothing to reach" (ENXIO) rather than "not served" (ENOSYS).
    virtual bool showsDesktop() const { return true; }

    // How the desktop's pictures are read, which decides the capturer: as the backend's
    // registration says (the built-in X11 backend and a backend set by hand say it themselves).
    FrameReading frameReading() const { return frame_reading_; }
    // Whether the pictures are read when asked rather than shared at the desktop's pace.
    bool readsFramesOnRequest() const { return frame_reading_ != FrameReading::SHARED_BY_DESKTOP; }

    // Whether the desktop shows the person at the computer that its facilities are in use (a
    // compositor's remote-desktop session, shown as shared while it lives). A caller then gives
    // a facility up when the last viewer goes, and makes it again for the next.
    virtual bool showsFacilitiesInUse() const { return false; }

    // A new sharing begins (the service enabled the agent for a viewer): a desktop whose person
    // stopped the last one with its own control lets its facilities start sessions again.
    virtual void resumeSharing() {}

    // One line for the log, naming the facility, the backend and why it is not served.
    std::string unsupported(DesktopFacility facility) const;

    // The backend of the calling process's session, made on first use from its variables
    // ($DISPLAY, $WAYLAND_DISPLAY, $XDG_SESSION_TYPE) and made again when they change (a test's
    // private display). A kind without a backend in this build (or NONE) gives a backend that
    // serves nothing, so every caller switches its feature off with one line.
    static std::shared_ptr<DesktopBackend> forProcess();

    // Makes |backend| the process's (tests, and a program that chose its backend itself); null
    // makes the next forProcess() choose afresh.
    static void setForProcess(std::shared_ptr<DesktopBackend> backend);

    // The backend of a session with |variables|, chosen as forProcess() chooses: of the kind
    // desktopKindOf() tells, the registration that names the session's desktop, else the kind's
    // fallback (see create()).
    static std::shared_ptr<DesktopBackend> forSession(const DesktopSessionVariables& variables);

    // The backend of the X display the process's session names ($DISPLAY), null when it names
    // none: a compositor's Xwayland, which serves what the compositor shares with its X clients
    // (the clipboard, the appearance switches they read) where the compositor's backend does not.
    // |display_name|, when given, is set to the display's name.
    static std::shared_ptr<DesktopBackend> forSessionXDisplay(std::string* display_name = nullptr);

    // The backend for |kind| and the desktop |variables| name: the one made by the registration
    // that names the session's desktop (XDG_CURRENT_DESKTOP), else by the kind's fallback
    // registration, else the built-in one (X11), else one that serves nothing. |variables| names
    // the display to open.
    static std::shared_ptr<DesktopBackend> create(DesktopKind kind,
                                                  const DesktopSessionVariables& variables);

    // Null when the factory finds nothing it can serve; the next choice is then taken.
    using Factory = std::shared_ptr<DesktopBackend> (*)(const DesktopSessionVariables& variables);

    // Which sessions a backend serves, as its registration says: the only place that tells one
    // desktop from another of the same kind.
    struct Registration
    {
        // The backend's name, for the log ("GNOME"); a later registration of the same name
        // replaces the earlier one.
        std::string name;
        DesktopKind kind = DesktopKind::NONE;
        // The names of XDG_CURRENT_DESKTOP whose sessions it serves, compared whole and without
        // regard to case ("GNOME" serves "ubuntu:GNOME").
        std::vector<std::string> desktops = {};
        // Whether it also serves the sessions of its kind that no registration names (one per
        // kind: a later fallback replaces the earlier one).
        bool fallback = false;
        // Null removes the registration.
        Factory factory = nullptr;
        // How the pictures of the backends it makes are read.
        FrameReading frames = FrameReading::SHARED_BY_DESKTOP;
    };

    // The registration that would serve a session with |variables| (its desktop's, else its
    // kind's fallback); nothing when none is registered for it. Makes no backend: the service asks
    // it of sessions it serves from outside.
    static std::optional<Registration> registrationFor(const DesktopSessionVariables& variables);

    // Registers a backend. A backend of a folder above base/desktop (it depends on base/desktop,
    // never the other way round) is registered by the program that links it, before its first
    // forProcess().
    static void registerBackend(Registration registration);

    // Registers |factory| as the fallback of |kind| (registerBackend with no desktops named).
    static void registerFactory(DesktopKind kind, Factory factory);

protected:
    // Why this backend serves none of |facility|; "not served by <kind>" by default.
    virtual std::string unsupportedReason(DesktopFacility facility) const;

    // For a backend made without a registration (the built-in one, a test's), in its constructor.
    void setFrameReading(FrameReading reading) { frame_reading_ = reading; }

private:
    // The backend of |kind| built into this library (X11), defined beside it; null for the
    // kinds whose backends are registered.
    static std::shared_ptr<DesktopBackend> createBuiltIn(DesktopKind kind,
                                                         const DesktopSessionVariables& variables);

    // Set before the backend is handed out, read only after.
    FrameReading frame_reading_ = FrameReading::SHARED_BY_DESKTOP;
};

} // namespace base

#endif // BASE_DESKTOP_DESKTOP_BACKEND_H
