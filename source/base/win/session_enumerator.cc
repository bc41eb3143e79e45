/*
 * Takes the list of login sessions once, in the constructor, and answers each accessor from the
 * record under the cursor. Sessions that start or end later do not show until a new enumerator is
 * made.
 */
#include "base/win/session_enumerator.h"

#include "base/logging.h"

namespace base::win {

SessionEnumerator::SessionEnumerator()
{
    if (!enumerateLoginSessions(&info_))
    {
        PLOG(WARNING) << "WTSEnumerateSessionsExW failed";
        // Drops anything a failed call left behind, so the count taken below is 0 and a walk ends
        // at once.
        info_.clear();
    }
    count_ = static_cast<uint32_t>(info_.size());
}

SessionEnumerator::~SessionEnumerator() = default;

uint32_t SessionEnumerator::sessionId() const
{
    DCHECK(!isAtEnd());
    return info_[current_].id;
}

uint32_t SessionEnumerator::connectState() const
{
    DCHECK(!isAtEnd());
    return info_[current_].connect_state;
}

std::string SessionEnumerator::sessionName() const
{
    DCHECK(!isAtEnd());
    return info_[current_].session_name;
}

std::string SessionEnumerator::hostName() const
{
    DCHECK(!isAtEnd());
    // The host of every session is this computer.
    return netbiosComputerName();
}

std::string SessionEnumerator::userName() const
{
    DCHECK(!isAtEnd());
    return info_[current_].user_name;
}

std::string SessionEnumerator::domainName() const
{
    DCHECK(!isAtEnd());
    // A session with no user name has no domain either; otherwise the computer's own name stands
    // for it.
    return info_[current_].user_name.empty() ? std::string() : netbiosComputerName();
}

} // namespace base::win
