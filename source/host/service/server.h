#ifndef HOST_SERVER_H
#define HOST_SERVER_H

#include "base/threading/thread_checker.h"
#include "base/win/session_status.h"

#include <cstdint>
#include <memory>

namespace base {
class TaskRunner;
} // namespace base

namespace host {

class UserSessionManager;

// The host's work, the same as a service and as a process: it owns the user session manager
// and passes the service's session events on to it.
//
// Lives on the thread of its task runner, which runs a TYPE_ASIO loop.
class Server
{
public:
    explicit Server(std::shared_ptr<base::TaskRunner> task_runner);
    ~Server();

    // False when the process mode's pipe cannot be opened (last error set).
    bool start();
    // Only after start().
    void stop();

    void setSessionEvent(base::win::SessionStatus status, uint32_t session_id);

private:
    std::shared_ptr<base::TaskRunner> task_runner_;
    std::unique_ptr<UserSessionManager> user_session_manager_;

    [[no_unique_address]] base::ThreadChecker thread_checker_;

    Server(const Server&) = delete;
    Server& operator=(const Server&) = delete;
};

} // namespace host

#endif // HOST_SERVER_H
