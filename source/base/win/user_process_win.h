#ifndef BASE_WIN_USER_PROCESS_WIN_H
#define BASE_WIN_USER_PROCESS_WIN_H

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

#include "base/win/scoped_handle.h"
#include "base/win/session_environment_win.h"

// Starting a program as the user of an access token (base/win/access_token_win.h): the
// environment such a program starts with, and the start itself. A service uses them to run
// programs in a user's login session.
//
// Failures answer false with errno and the thread's last error set.

namespace base::win {

// Creation flags that createProcessAsUser understands; others are ignored.
inline constexpr uint32_t HIGH_PRIORITY_CLASS = 0x00000080;
inline constexpr uint32_t CREATE_UNICODE_ENVIRONMENT = 0x00000400;

// The environment of a program: "NAME=value" entries.
struct EnvironmentBlock
{
    std::vector<std::string> entries;
};

// The environment a program of |token|'s user starts with, none of it taken from the caller:
// HOME, USER, LOGNAME and SHELL from the user database, a fixed PATH, and what the token's login
// session has of DISPLAY, XAUTHORITY, XDG_RUNTIME_DIR, DBUS_SESSION_BUS_ADDRESS and PULSE_SERVER
// (base/win/session_environment_win.h). Fails (ENOENT) for a user without
// an entry in the user database.
bool createEnvironmentBlock(HANDLE token, EnvironmentBlock* block);

// The same with the session's part given: |session_environment|, as sessionEnvironment() read it
// for the token's session before, instead of reading the session again. A service that reads a
// session once per start, off the thread that serves everyone, hands it in here.
bool createEnvironmentBlock(HANDLE token, const SessionEnvironment& session_environment,
                            EnvironmentBlock* block);

// What createProcessAsUser started.
struct ProcessInformation
{
    // A descriptor that refers to the process (a pidfd); empty where the system has none.
    ScopedHandle process;
    pid_t process_id = -1;
};

// Starts |program| (a path; it is not searched for) with |argv| as |token|'s user, its groups
// and primary group (a caller that already is that user, with that primary group, starts it as
// it is, without the rights to change identity), in a session of its own with its standard streams
// on /dev/null and no other descriptor of the caller. |environment| null passes the caller's
// environment on; |current_directory| empty keeps the caller's. HIGH_PRIORITY_CLASS runs it at nice
// -10. The token needs TOKEN_QUERY. Answers once the program runs; a program that cannot be
// executed is reported as the failure of the call. The caller never waits for the program: it is
// reaped in the background when it ends.
bool createProcessAsUser(HANDLE token, const std::string& program,
                         const std::vector<std::string>& argv, const EnvironmentBlock* environment,
                         const std::string& current_directory, uint32_t creation_flags,
                         ProcessInformation* information);

} // namespace base::win

#endif // BASE_WIN_USER_PROCESS_WIN_H
