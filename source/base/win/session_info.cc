/*
 * Takes a snapshot of one login session in the constructor and answers most getters from it; only
 * clientName16 asks the session layer again. A failed read leaves the pointer null, the empty
 * state in which the string getters return an empty string, while the id and the connect state
 * need a valid object.
 */
#include "base/win/session_info.h"

#include "base/logging.h"
#include "base/strings/unicode.h"
#include "base/system_error.h"

namespace base::win {

SessionInfo::SessionInfo(uint32_t session_id)
{
    auto info = std::make_unique<LoginSession>();
    if (!queryLoginSession(session_id, info.get()))
    {
        PLOG(WARNING) << "WTSQuerySessionInformationW failed";
        return;
    }
    // Stored only after a successful read, so a non-null pointer means a filled record.
    info_ = std::move(info);
}

SessionInfo::~SessionInfo() = default;

// The moved-from object gives up its record and becomes empty.
SessionInfo::SessionInfo(SessionInfo&& other) noexcept = default;
SessionInfo& SessionInfo::operator=(SessionInfo&& other) noexcept = default;

uint32_t SessionInfo::sessionId() const
{
    DCHECK(info_);
    return info_->id;
}

uint32_t SessionInfo::connectState() const
{
    DCHECK(info_);
    return info_->connect_state;
}

std::string SessionInfo::winStationName() const
{
    return info_ ? info_->session_name : std::string();
}

std::string SessionInfo::domain() const
{
    // Local accounts belong to the computer's own domain; the services session has no user.
    if (!info_ || info_->user_name.empty())
        return std::string();
    return netbiosComputerName();
}

std::string SessionInfo::userName() const
{
    return info_ ? info_->user_name : std::string();
}

std::wstring SessionInfo::clientName16() const
{
    if (!info_)
        return std::wstring();

    // The new answer goes into a local, so the snapshot behind the other getters stays unchanged.
    LoginSession session;
    if (!queryLoginSession(info_->id, &session))
    {
        LOG(WARNING) << "WTSQuerySessionInformationW() failed: " << lastError();
        return std::wstring();
    }
    return wideFromUtf8(session.client_name);
}

// static
const char* SessionInfo::connectStateToString(uint32_t connect_state)
{
    return connectStateName(connect_state);
}

} // namespace base::win
