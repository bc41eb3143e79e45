#ifndef BASE_WIN_SESSION_INFO_H
#define BASE_WIN_SESSION_INFO_H

#include <cstdint>
#include <memory>
#include <string>

#include "base/win/login_session_win.h"

namespace base::win {

// The information block of one session: its connect state, window-station name, domain, user
// and client computer. Empty when the session could not be read. Used on one thread.
class SessionInfo
{
public:
    explicit SessionInfo(uint32_t session_id);
    ~SessionInfo();

    SessionInfo(SessionInfo&& other) noexcept;
    SessionInfo& operator=(SessionInfo&& other) noexcept;

    bool isValid() const { return info_ != nullptr; }

    // Of a valid object only.
    uint32_t sessionId() const;
    uint32_t connectState() const;

    // Empty for an empty object.
    std::string winStationName() const;
    std::string domain() const;
    std::string userName() const;

    // The client computer's name, asked for afresh; empty (logged) when it cannot be read.
    std::wstring clientName16() const;

    static const char* connectStateToString(uint32_t connect_state);

private:
    std::unique_ptr<LoginSession> info_;

    SessionInfo(const SessionInfo&) = delete;
    SessionInfo& operator=(const SessionInfo&) = delete;
};

} // namespace base::win

#endif // BASE_WIN_SESSION_INFO_H
