#ifndef BASE_WIN_SESSION_ENVIRONMENT_WIN_H
#define BASE_WIN_SESSION_ENVIRONMENT_WIN_H

#include <sys/types.h>

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "base/win/login_session_win.h"

// What a program started in a user's login session needs to reach that session's desktop: its X
// display and the authority file that opens it, the user's runtime folder, session bus and sound
// server. A display manager gives them to the session's own processes, never to the service, so
// they are found again from the session: what the session layer says, then the environment of
// the session's leader and of the user's other processes in the session, then the X server's
// own command line and the runtime folder's sockets.
//
// Any thread; every call reads the system afresh.

namespace base::win {

struct SessionEnvironment
{
    std::string display;      // DISPLAY
    std::string xauthority;   // XAUTHORITY
    std::string runtime_dir;  // XDG_RUNTIME_DIR
    std::string bus_address;  // DBUS_SESSION_BUS_ADDRESS
    std::string pulse_server; // PULSE_SERVER
    // The session shows a Wayland display (its type, or WAYLAND_DISPLAY in its processes).
    bool wayland = false;
    // WAYLAND_DISPLAY: what the session's processes name, else "wayland-0" when the runtime
    // folder holds that socket; only for a Wayland session.
    std::string wayland_display;
    // XDG_CURRENT_DESKTOP as the session's processes name it ("ubuntu:GNOME"): it picks the
    // desktop backend among those of the session's kind.
    std::string current_desktop;

    // "NAME=value" for each variable found; a Wayland session's also XDG_SESSION_TYPE=wayland,
    // which tells the agents what kind of desktop they serve.
    std::vector<std::string> entries() const;
};

// The environment of |session|. XAUTHORITY is the session layer's, else the one the session's
// processes name, else the authority file of the X server of the display that the session layer
// names for the session (never of a display that only the user's processes name): the user's own
// file as it is, or the file of a server of root's copied for the user into |private_folder| (a
// folder of root's that the caller names; empty: not copied). Left unset, with a log line that
// says why, when no such server or file is found.
SessionEnvironment sessionEnvironment(const LoginSession& session,
                                      const std::filesystem::path& private_folder);

// The folder of root's where sessionEnvironment keeps the users' copies of X authority files:
// "<ORVINTA_ROOT>/run/orvinta-xauth".
std::filesystem::path xauthorityCopyFolder();

// Removes from |folder| every copy that no current session uses (one of a user and display that
// no session of that user shows) and copies left half-written by a process that has ended. The
// service calls it when it starts and whenever a session ends. Nothing is removed when the
// sessions cannot be listed or the folder is not one that only we may write.
void removeUnusedXauthorityCopies(const std::filesystem::path& folder);

// The value of |name| in an environment block as /proc/<pid>/environ holds it (entries ended
// by NUL); empty when it is missing.
std::string environValue(std::string_view block, std::string_view name);

// The authority file an X server was started with for |display| (":0", ":0.0"): the argument
// after "-auth" of a process whose command line names the display and that runs an X server
// program (Xorg, Xvfb, Xwayland, Xephyr, Xnest, Xvnc, Xtigervnc: a regular file of root's that
// nobody else may change) with real and effective uid 0, else with those of |user| (a rootless
// server); |server_uid| tells whose. Empty when no such process is found.
std::string xServerAuthorityFile(std::string_view display, uid_t user, uid_t* server_uid);

} // namespace base::win

#endif // BASE_WIN_SESSION_ENVIRONMENT_WIN_H
