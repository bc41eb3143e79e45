#ifndef NATIVE_LOGIN_SESSION_H
#define NATIVE_LOGIN_SESSION_H

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

namespace native {

// The session id that names no session (as the system answers when nobody is at the console).
constexpr uint32_t kNoSessionId = 0xFFFFFFFF;

// Who is logged on in a login session, and the display the session shows.
struct LoginSessionUser
{
    uid_t uid = 0;
    std::string display;    // "DISPLAY" of the session, empty when it has none
    std::string xauthority; // "XAUTHORITY" of the session, empty when it has none
};

// The session of the user at the console, or kNoSessionId.
uint32_t activeConsoleSessionId();

// The user logged on in |session_id|; nothing when the session does not exist or nobody is
// logged on in it.
std::optional<LoginSessionUser> loginSessionUser(uint32_t session_id);

} // namespace native

#endif // NATIVE_LOGIN_SESSION_H
