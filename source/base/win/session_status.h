#ifndef BASE_WIN_SESSION_STATUS_H
#define BASE_WIN_SESSION_STATUS_H

#include <cstdint>
#include <vector>

#include "base/win/login_session_win.h"

namespace base::win {

// The kind of a session change that the service layer delivers to a service, numbered as the
// service manager numbers its session-change events.
enum class SessionStatus : uint32_t
{
    CONSOLE_CONNECT = 1,
    CONSOLE_DISCONNECT = 2,
    REMOTE_CONNECT = 3,
    REMOTE_DISCONNECT = 4,
    SESSION_LOGON = 5,
    SESSION_LOGOFF = 6,
    SESSION_LOCK = 7,
    SESSION_UNLOCK = 8,
    SESSION_REMOTE_CONTROL = 9,
    SESSION_CREATE = 10,
    SESSION_TERMINATE = 11
};

// "CONSOLE_CONNECT" ... "SESSION_TERMINATE"; "UNKNOWN" for any other value.
const char* sessionStatusToString(SessionStatus status);

// The session-change events, in delivery order, that one change reported by the session layer
// (LoginSessionMonitor) makes: |before| null for a session that appeared, |after| null for one
// that left. A local session is a console one, a session with a client name a remote one.
std::vector<SessionStatus> sessionStatusChanges(const LoginSession* before,
                                                const LoginSession* after);

} // namespace base::win

#endif // BASE_WIN_SESSION_STATUS_H
