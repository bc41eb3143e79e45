#ifndef HOST_USER_SESSION_MANAGER_H
#define HOST_USER_SESSION_MANAGER_H

#include "base/ipc/ipc_server.h"
#include "base/threading/thread_checker.h"
#include "base/win/session_status.h"
#include "host/service/user_session.h"

#include <cstdint>
#include <memory>
#include <vector>

namespace base {
class IpcChannel;
class ScopedTaskRunner;
class TaskRunner;
} // namespace base

namespace host {

// Connects the host to the desktop application and keeps one user session per login session
// from which the application talks to it. As the system service it serves the pipe
// "ipc_channel_for_ui_" to every local user; as a process it connects once to the pipe that
// its own application serves under the id of the switch "channel_id". A connection belongs to
// the login session of the process at its other end, as the kernel and the session layer tell
// it, never as the peer says.
//
// Lives on the service's thread, which runs a TYPE_ASIO loop; everything reports there.
class UserSessionManager final : public base::IpcServer::Delegate, public UserSession::Delegate
{
public:
    // The pipe every user's application connects to, as the system service.
    static constexpr wchar_t kUiChannelId[] = L"ipc_channel_for_ui_";

    explicit UserSessionManager(std::shared_ptr<base::TaskRunner> task_runner);
    ~UserSessionManager();

    // In process mode, false when the application's pipe cannot be opened (logged, last error
    // set, the loop's quit posted); always true as the service.
    bool start();
    void stop();

    void setSessionEvent(base::win::SessionStatus status, uint32_t session_id);

    // base::IpcServer::Delegate.
    void onNewConnection(std::unique_ptr<base::IpcChannel> channel) final;
    void onErrorOccurred() final {}

    // UserSession::Delegate.
    void onUserSessionFinished() final;

    size_t sessionCount() const { return sessions_.size(); }

private:
    void addUserSession(uint32_t session_id, std::unique_ptr<base::IpcChannel> channel);
    void removeFinishedSessions();

    std::shared_ptr<base::TaskRunner> task_runner_;
    std::unique_ptr<base::ScopedTaskRunner> scoped_task_runner_;
    std::unique_ptr<base::IpcServer> ipc_server_;
    std::vector<std::unique_ptr<UserSession>> sessions_;

    [[no_unique_address]] base::ThreadChecker thread_checker_;

    UserSessionManager(const UserSessionManager&) = delete;
    UserSessionManager& operator=(const UserSessionManager&) = delete;
};

} // namespace host

#endif // HOST_USER_SESSION_MANAGER_H
