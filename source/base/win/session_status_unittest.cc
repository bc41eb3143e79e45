/*
 * Checks the text of a session status and the list of events that two LoginSession snapshots make.
 * The second test derives its snapshots from one console session by changing a field or two, so an
 * expected list follows from those fields. Whole vectors are compared, so the order of events
 * counts as much as their presence.
 */
#include "base/win/session_status.h"

#include <gtest/gtest.h>

namespace base::win {
namespace {

TEST(SessionStatusTest, NamesOfEveryValue)
{
    // Indexed by the numeric value: entries 1 to 11 are the declared statuses, while 0 and 12 lie
    // just outside the range and must give "UNKNOWN".
    const char* names[] = {"UNKNOWN",
                           "CONSOLE_CONNECT",
                           "CONSOLE_DISCONNECT",
                           "REMOTE_CONNECT",
                           "REMOTE_DISCONNECT",
                           "SESSION_LOGON",
                           "SESSION_LOGOFF",
                           "SESSION_LOCK",
                           "SESSION_UNLOCK",
                           "SESSION_REMOTE_CONTROL",
                           "SESSION_CREATE",
                           "SESSION_TERMINATE",
                           "UNKNOWN"};
    for (uint32_t value = 0; value < std::size(names); ++value)
        EXPECT_STREQ(sessionStatusToString(static_cast<SessionStatus>(value)), names[value]);
}

TEST(SessionStatusTest, ChangesOfTheSessionLayerBecomeEvents)
{
    LoginSession console;
    console.id = 2;
    console.uid = 1000;
    console.connect_state = WTSActive;
    LoginSession remote = console;
    remote.client_name = "laptop";
    LoginSession disconnected = console;
    disconnected.connect_state = WTSDisconnected;
    LoginSession greeter = console;
    // A uid of -1 stands for a session without a user: a change from it to uid 1000 is a logon and
    // the reverse a logoff, with no connect event since the connection stays.
    greeter.uid = static_cast<uid_t>(-1);
    LoginSession locked = console;
    locked.locked = true;
    LoginSession locked_away = disconnected;
    locked_away.locked = true;

    using S = SessionStatus;
    // Connection events enclose the user's: a session is connected before its logon or unlock, and
    // logged off or locked before it is disconnected. In the takeover case both sides are
    // WTSActive and differ in client_name alone, yet a disconnect and a connect are due.
    const struct
    {
        const char* what;
        const LoginSession* before;
        const LoginSession* after;
        std::vector<SessionStatus> events;
    } cases[] = {
        {"console login",
         nullptr,
         &console,
         {S::SESSION_CREATE, S::CONSOLE_CONNECT, S::SESSION_LOGON}},
        {"remote login",
         nullptr,
         &remote,
         {S::SESSION_CREATE, S::REMOTE_CONNECT, S::SESSION_LOGON}},
        {"console logout",
         &console,
         nullptr,
         {S::SESSION_LOGOFF, S::CONSOLE_DISCONNECT, S::SESSION_TERMINATE}},
        {"disconnect", &console, &disconnected, {S::CONSOLE_DISCONNECT}},
        {"reconnect remotely", &disconnected, &remote, {S::REMOTE_CONNECT}},
        {"taken over remotely", &console, &remote, {S::CONSOLE_DISCONNECT, S::REMOTE_CONNECT}},
        {"greeter to user", &greeter, &console, {S::SESSION_LOGON}},
        {"user to greeter", &console, &greeter, {S::SESSION_LOGOFF}},
        {"unchanged", &console, &console, {}},
        {"lock", &console, &locked, {S::SESSION_LOCK}},
        {"unlock", &locked, &console, {S::SESSION_UNLOCK}},
        {"switched away, locked", &console, &locked_away, {S::SESSION_LOCK, S::CONSOLE_DISCONNECT}},
        {"switched back, unlocked",
         &locked_away,
         &console,
         {S::CONSOLE_CONNECT, S::SESSION_UNLOCK}},
        {"locked session ends",
         &locked,
         nullptr,
         {S::SESSION_LOGOFF, S::CONSOLE_DISCONNECT, S::SESSION_TERMINATE}},
    };
    for (const auto& c : cases)
    {
        SCOPED_TRACE(c.what);
        EXPECT_EQ(sessionStatusChanges(c.before, c.after), c.events);
    }
}

} // namespace
} // namespace base::win
