#include "host/service/user_session_manager.h"

#include "base/command_line.h"
#include "base/ipc/ipc_channel.h"
#include "base/logging.h"
#include "base/task_runner.h"
#include "base/threading/scoped_task_runner.h"
#include "base/win/login_session_win.h"
#include "host/service/session_process_util.h"

#include <unistd.h>

#include <algorithm>

namespace host {

namespace {

// Whether the process at the other end of |channel| is the user logged on to |session_id|: only
// a session's own user may speak for it. The session's user comes from the session layer, the
// peer's from the kernel.
bool isSessionUser(const base::IpcChannel& channel, uint32_t session_id)
{
    base::win::LoginSession session;
    if (!base::win::queryLoginSession(session_id, &session))
    {
        PLOG(WARNING) << "Unable to read session " << session_id;
        return false;
    }
    const uint32_t peer_uid = channel.peerUserId();
    if (static_cast<uint32_t>(session.uid) != peer_uid)
    {
        LOG(WARNING) << "UI client of user " << peer_uid << " refused for session " << session_id;
        return false;
    }
    return true;
}

} // namespace

UserSessionManager::UserSessionManager(std::shared_ptr<base::TaskRunner> task_runner)
    : task_runner_(std::move(task_runner)),
      scoped_task_runner_(std::make_unique<base::ScopedTaskRunner>(task_runner_))
{
    LOG(INFO) << "Ctor";
}

UserSessionManager::~UserSessionManager()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Dtor";
    // Each session stops itself in its destructor.
    for (std::unique_ptr<UserSession>& session : sessions_)
        session.reset();
    sessions_.clear();
    ipc_server_.reset();
    scoped_task_runner_.reset();
    task_runner_.reset();
}

bool UserSessionManager::start()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Starting user session manager";

    if (!isProcessMode())
    {
        if (ipc_server_)
        {
            LOG(WARNING) << "IPC server already exists";
            return true;
        }

        ipc_server_ = std::make_unique<base::IpcServer>();
        // The application of every logged-on user connects; each connection is checked.
        ipc_server_->allowAnyLocalUser();
        // The applications find the service by this name alone: nobody else may hold it.
        ipc_server_->takeOverFixedName();
        if (ipc_server_->start(kUiChannelId, this))
            LOG(INFO) << "User session manager has started";
        else
            LOG(WARNING) << "Failed to start IPC server for UI";
        return true;
    }

    const base::CommandLine* command_line = base::CommandLine::forCurrentProcess();
    const std::wstring channel_id =
        command_line ? command_line->switchValue(L"channel_id") : std::wstring();

    auto channel = std::make_unique<base::IpcChannel>();
    // Only an application of our own user may drive this host.
    if (!channel->connect(channel_id, static_cast<uint32_t>(::getuid())))
    {
        LOG(WARNING) << "Connection failed channel id=" << channel_id;
        task_runner_->postQuit();
        return false;
    }
    onNewConnection(std::move(channel));
    return true;
}

void UserSessionManager::stop()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (ipc_server_)
        ipc_server_->stop();

    // A session that stops removes nothing from the list at once.
    for (const std::unique_ptr<UserSession>& session : sessions_)
        session->stop(FROM_HERE);
}

void UserSessionManager::setSessionEvent(base::win::SessionStatus status, uint32_t session_id)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    for (const std::unique_ptr<UserSession>& session : sessions_)
        session->onUserSessionEvent(status, session_id);
}

void UserSessionManager::onNewConnection(std::unique_ptr<base::IpcChannel> channel)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "New IPC connection";

    const uint32_t session_id = channel->peerSessionId();
    if (session_id == base::win::kInvalidSessionId)
    {
        LOG(WARNING) << "Invalid session id";
        return;
    }

    // In process mode the pipe is our own user's, checked when it was opened.
    if (!isProcessMode() && !isSessionUser(*channel, session_id))
        return;

    addUserSession(session_id, std::move(channel));
}

void UserSessionManager::addUserSession(uint32_t session_id,
                                        std::unique_ptr<base::IpcChannel> channel)
{
    LOG(INFO) << "Add user session: " << session_id;

    for (const std::unique_ptr<UserSession>& session : sessions_)
    {
        if (session->sessionId() == session_id)
        {
            LOG(INFO) << "Restart user session";
            session->restart(std::move(channel));
            return;
        }
    }

    auto session =
        std::make_unique<UserSession>(task_runner_, session_id, std::move(channel), this);
    LOG(INFO) << "Start user session";
    sessions_.push_back(std::move(session));
    sessions_.back()->start();
}

void UserSessionManager::onUserSessionFinished()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    scoped_task_runner_->postTask([this]() { removeFinishedSessions(); });
}

void UserSessionManager::removeFinishedSessions()
{
    auto finished = std::stable_partition(
        sessions_.begin(), sessions_.end(), [](const std::unique_ptr<UserSession>& session) {
            return session->state() != UserSession::State::FINISHED;
        });
    std::vector<std::unique_ptr<UserSession>> removed(std::make_move_iterator(finished),
                                                      std::make_move_iterator(sessions_.end()));
    sessions_.erase(finished, sessions_.end());

    for (std::unique_ptr<UserSession>& session : removed)
    {
        LOG(INFO) << "Finished session: " << session->sessionId();
        task_runner_->deleteSoon(std::move(session));
    }
}

} // namespace host
