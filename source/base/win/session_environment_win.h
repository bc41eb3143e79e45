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

    // "NAME=value" for each variable found.
    std::vector<std::string> entries() const;
};

// The environment of |session|. The X server's own authority file, which only root may read
// as a rule, is copied for the session's user into |private_folder| (a folder of root's that the
// caller names; empty: not copied) when the user cannot read it.
SessionEnvironment sessionEnvironment(const LoginSession& session,
                                      const std::filesystem::path& private_folder);

// The folder of root's where sessionEnvironment keeps the users' copies of X authority files:
// "<ORVINTA_ROOT>/run/orvinta-xauth".
std::filesystem::path xauthorityCopyFolder();

// The value of |name| in an environment block as /proc/<pid>/environ holds it (entries ended
// by NUL); empty when it is missing.
std::string environValue(std::string_view block, std::string_view name);

// The authority file an X server was started with for |display| (":0", ":0.0"): the argument
// after "-auth" of a process of root (else of |user|, a rootless server) whose command line names
// the display; |server_uid| tells whose. Empty when no such process is found.
std::string xServerAuthorityFile(std::string_view display, uid_t user, uid_t* server_uid);

} // namespace base::win

#endif // BASE_WIN_SESSION_ENVIRONMENT_WIN_H
