#ifndef HOST_CLIPBOARD_SESSION_PROCESS_H
#define HOST_CLIPBOARD_SESSION_PROCESS_H

#include "base/win/scoped_handle.h"

#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace host {

// Starts the clipboard agent Skevi in a login session, as the session's user (as the service's
// own user when the service runs as a plain process), with the pipe it is to connect to on its
// command line. Holds the started process; destroying the object leaves the agent running.
class ClipboardSessionProcess
{
public:
    ~ClipboardSessionProcess();

    // The agent in |session_id|, told to connect to |channel_id|; null (logged) on failure.
    static std::unique_ptr<ClipboardSessionProcess> create(uint32_t session_id,
                                                           const std::wstring& channel_id);

    // The agent program beside the running program; empty (logged) when that is unknown.
    static std::filesystem::path filePath();
    // Makes filePath() answer |path| (empty: the agent beside the running program again), so
    // that a test can start a stand-in or an agent built elsewhere. Not while agents start.
    static void setFilePathForTesting(std::filesystem::path path);

    // The user the agent of |session_id| runs as; none (logged) when it cannot start there.
    static std::optional<uint32_t> userIdForSession(uint32_t session_id);

    pid_t processId() const { return process_id_; }
    uid_t userId() const { return user_id_; }

private:
    ClipboardSessionProcess(base::win::ScopedHandle process, pid_t process_id, uid_t user_id);

    base::win::ScopedHandle process_;
    pid_t process_id_;
    uid_t user_id_;

    ClipboardSessionProcess(const ClipboardSessionProcess&) = delete;
    ClipboardSessionProcess& operator=(const ClipboardSessionProcess&) = delete;
};

} // namespace host

#endif // HOST_CLIPBOARD_SESSION_PROCESS_H
