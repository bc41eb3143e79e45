#ifndef BASE_WIN_LOGIN_SESSION_WIN_H
#define BASE_WIN_LOGIN_SESSION_WIN_H

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

// The terminal-services sessions of this computer are its login sessions: logind's (sd-login)
// on the real system when logind runs, otherwise the sessions listed in the session table file
// (docs/platform.md gives its format), which a display manager hook or a test writes. Session 0
// is the services session: every process outside a login session belongs to it, as services do.
//
// All functions may be called from any thread; each reads the source afresh. A failure answers
// false with errno set (and the thread's last error), so that callers can PLOG it.

namespace base::win {

// Connect states (the terminal services' numbering; SessionInfo::connectStateToString names
// them).
enum ConnectState : uint32_t
{
    WTSActive = 0,
    WTSConnected = 1,
    WTSConnectQuery = 2,
    WTSShadow = 3,
    WTSDisconnected = 4,
    WTSIdle = 5,
    WTSListen = 6,
    WTSReset = 7,
    WTSDown = 8,
    WTSInit = 9
};

// "ACTIVE", "CONNECTED", ... "INIT" for the states above; "UNKNOWN" for any other value.
const char* connectStateName(uint32_t state);

inline constexpr uint32_t kServicesSessionId = 0;
inline constexpr uint32_t kInvalidSessionId = 0xFFFFFFFF;

struct LoginSession
{
    uint32_t id = kInvalidSessionId;
    uint32_t connect_state = WTSDown;
    // The logged-on user; (uid_t)-1 for the services session.
    uid_t uid = static_cast<uid_t>(-1);
    // From the user database; empty when the uid has no entry.
    std::string user_name;
    // The window-station name ("Services" for session 0; the seat or the table's name column).
    std::string session_name;
    // The remote computer of a remote session; empty for a local one.
    std::string client_name;
    // The session's X display (":0") and the authority file that opens it; either may be empty.
    std::string display;
    std::string xauthority;
    // logind's session type ("x11", "wayland", "tty", ...); empty where the source names none.
    std::string type;
    // The process that opened the session (logind's leader); 0 where unknown.
    pid_t leader = 0;
    // The session's screen is locked (logind's locked hint, the table's locked column).
    bool locked = false;

    bool operator==(const LoginSession& other) const = default;
};

// "<ORVINTA_ROOT>/var/lib/orvinta/sessions".
std::filesystem::path sessionTablePath();

// True when the sessions come from logind: it runs and ORVINTA_ROOT is empty (a relocated root
// is a test or staging tree, whose sessions are those of its table).
bool loginSessionsFromLogind();

// Every session, the services session first.
bool enumerateLoginSessions(std::vector<LoginSession>* sessions);

// One session by id; false with errno ENOENT when there is no such session.
bool queryLoginSession(uint32_t session_id, LoginSession* session);

// The console session: the active session of the first seat, or with the table the first
// session listed as ACTIVE. kInvalidSessionId when there is none.
uint32_t activeConsoleSessionId();

// The session of a process (false with errno ESRCH when it does not exist). logind: the
// process's session. Table: the session named by the process's audit session id, else the
// console session of the process's user, else the user's first listed session. A process in no
// session belongs to the services session.
bool processIdToSessionId(pid_t pid, uint32_t* session_id);

// logind's name of a session id ("3", or "c2" for 0x80000002).
std::string logindSessionName(uint32_t session_id);

// Replaces the session table with |sessions| atomically (readers see the old or the new table,
// never a part), creating its folder. The services session is never written. Answers false
// (logged) on failure.
bool writeSessionTable(const std::vector<LoginSession>& sessions);

// The computer's NetBIOS name: the host name's first label, upper case, at most 15 characters.
// Empty (errno set) when the host name cannot be read.
std::string netbiosComputerName();

} // namespace base::win

#endif // BASE_WIN_LOGIN_SESSION_WIN_H
