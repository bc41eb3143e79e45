/*
 * Creates the user session manager on start and relays calls to it on one thread; the manager then
 * stays until destruction or another start, even after a stop.
 */
#include "host/service/server.h"

#include "base/logging.h"
#include "base/task_runner.h"
#include "host/service/user_session_manager.h"

namespace host {

Server::Server(std::shared_ptr<base::TaskRunner> task_runner) : task_runner_(std::move(task_runner))
{
    LOG(INFO) << "Ctor";
}

Server::~Server()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Dtor";
    user_session_manager_.reset();
}

bool Server::start()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Starting the host server";
    // Stored before its own start runs, so the manager remains even when that returns false.
    user_session_manager_ = std::make_unique<UserSessionManager>(task_runner_);
    return user_session_manager_->start();
}

void Server::stop()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Stopping the host server";
    // A stop with no earlier start ends the process here, while a session event is tolerated.
    CHECK(user_session_manager_);
    user_session_manager_->stop();
}

void Server::setSessionEvent(base::win::SessionStatus status, uint32_t session_id)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Session event";
    // Events arriving before start() are dropped, not queued.
    if (!user_session_manager_)
    {
        LOG(WARNING) << "Invalid user session manager";
        return;
    }
    user_session_manager_->setSessionEvent(status, session_id);
}

} // namespace host
