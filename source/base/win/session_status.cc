/*
 * Compares two snapshots of a session and lists the events that lead from the earlier to the
 * later, in the order a listener should see them. A null earlier snapshot means the session is
 * new, a null later one that it has ended, and two nulls give an empty list. Nothing is kept
 * between calls, so the caller holds the snapshots.
 */
#include "base/win/session_status.h"

namespace base::win {

namespace {

bool isRemote(const LoginSession& session)
{
    return !session.client_name.empty();
}

bool isConnected(const LoginSession& session)
{
    // Both states count as connected, so a change from one to the other gives no event.
    return session.connect_state == WTSActive || session.connect_state == WTSConnected;
}

SessionStatus connectEvent(const LoginSession& session)
{
    return isRemote(session) ? SessionStatus::REMOTE_CONNECT : SessionStatus::CONSOLE_CONNECT;
}

// Takes the earlier snapshot, so that the event names the kind of terminal that left.
SessionStatus disconnectEvent(const LoginSession& session)
{
    return isRemote(session) ? SessionStatus::REMOTE_DISCONNECT : SessionStatus::CONSOLE_DISCONNECT;
}

bool hasUser(const LoginSession& session)
{
    // The largest uid_t value marks a session without a user; uid 0 counts as a user.
    return session.uid != static_cast<uid_t>(-1);
}

} // namespace

const char* sessionStatusToString(SessionStatus status)
{
    switch (status)
    {
        case SessionStatus::CONSOLE_CONNECT:
            return "CONSOLE_CONNECT";
        case SessionStatus::CONSOLE_DISCONNECT:
            return "CONSOLE_DISCONNECT";
        case SessionStatus::REMOTE_CONNECT:
            return "REMOTE_CONNECT";
        case SessionStatus::REMOTE_DISCONNECT:
            return "REMOTE_DISCONNECT";
        case SessionStatus::SESSION_LOGON:
            return "SESSION_LOGON";
        case SessionStatus::SESSION_LOGOFF:
            return "SESSION_LOGOFF";
        case SessionStatus::SESSION_LOCK:
            return "SESSION_LOCK";
        case SessionStatus::SESSION_UNLOCK:
            return "SESSION_UNLOCK";
        case SessionStatus::SESSION_REMOTE_CONTROL:
            return "SESSION_REMOTE_CONTROL";
        case SessionStatus::SESSION_CREATE:
            return "SESSION_CREATE";
        case SessionStatus::SESSION_TERMINATE:
            return "SESSION_TERMINATE";
    }
    // Reached only by a value that matches no case above.
    return "UNKNOWN";
}

std::vector<SessionStatus> sessionStatusChanges(const LoginSession* before,
                                                const LoginSession* after)
{
    std::vector<SessionStatus> events;
    if (!before && after)
    {
        // A session is made, its terminal connects, then its user logs on.
        events.push_back(SessionStatus::SESSION_CREATE);
        if (isConnected(*after))
            events.push_back(connectEvent(*after));
        if (hasUser(*after))
            events.push_back(SessionStatus::SESSION_LOGON);
    }
    else if (before && !after)
    {
        // The reverse of the creation order: logoff, disconnect, terminate.
        if (hasUser(*before))
            events.push_back(SessionStatus::SESSION_LOGOFF);
        if (isConnected(*before))
            events.push_back(disconnectEvent(*before));
        events.push_back(SessionStatus::SESSION_TERMINATE);
    }
    else if (before && after)
    {
        // A screen is locked before its terminal goes, and unlocked once it is back.
        if (!before->locked && after->locked)
            events.push_back(SessionStatus::SESSION_LOCK);
        // A switch between console and remote while connected counts as two events, the old
        // terminal's disconnect first. With the client name going from empty to "pc", the list is
        // CONSOLE_DISCONNECT, REMOTE_CONNECT.
        if (isConnected(*before) && (!isConnected(*after) || isRemote(*before) != isRemote(*after)))
            events.push_back(disconnectEvent(*before));
        if (isConnected(*after) && (!isConnected(*before) || isRemote(*before) != isRemote(*after)))
            events.push_back(connectEvent(*after));
        if (!hasUser(*before) && hasUser(*after))
            events.push_back(SessionStatus::SESSION_LOGON);
        if (hasUser(*before) && !hasUser(*after))
            events.push_back(SessionStatus::SESSION_LOGOFF);
        // Comes last, so a session that reconnects and unlocks between two snapshots reports its
        // connect first.
        if (before->locked && !after->locked)
            events.push_back(SessionStatus::SESSION_UNLOCK);
    }
    return events;
}

} // namespace base::win
