#ifndef HOST_DESKTOP_SESSION_PROCESS_H
#define HOST_DESKTOP_SESSION_PROCESS_H

#include "base/win/scoped_handle.h"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace host {

// Starts the desktop agent Dorsk in a login session, as the session's user (as the service's
// own user when the service runs as a plain process), with the pipe it is to connect to on its
// command line. Holds the started process; destroying the object leaves the agent running.
class DesktopSessionProcess
{
public:
    ~DesktopSessionProcess();

    // The agent in |session_id|, told to connect to |channel_id|; null (logged) on failure.
    static std::unique_ptr<DesktopSessionProcess> create(uint32_t session_id,
                                                         const std::wstring& channel_id);

    // The agent program beside the running program; empty (logged) when that is unknown.
    static std::filesystem::path filePath();

    // Makes |program| the agent that create() starts, for tests that run another agent program
    // than the one beside them; empty goes back to filePath(). Before any agent is started.
    static void setFilePathForTesting(const std::filesystem::path& program);

    // The user the agent of |session_id| runs as; none (logged) when it cannot start there.
    static std::optional<uint32_t> userIdForSession(uint32_t session_id);

    pid_t processId() const { return process_id_; }
    uid_t userId() const { return user_id_; }

private:
    DesktopSessionProcess(base::win::ScopedHandle process, pid_t process_id, uid_t user_id);

    base::win::ScopedHandle process_;
    pid_t process_id_;
    uid_t user_id_;

    DesktopSessionProcess(const DesktopSessionProcess&) = delete;
    DesktopSessionProcess& operator=(const DesktopSessionProcess&) = delete;
};

} // namespace host

#endif // HOST_DESKTOP_SESSION_PROCESS_H
