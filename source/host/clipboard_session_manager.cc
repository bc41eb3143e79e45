/*
 * Joins the agent's process, the session and the proxy for one login session. The base class asks
 * for a process and later hands over the connected channel; a session is built on that channel,
 * and the proxy, which stays the same object for its holders, is pointed at it. Events come back
 * from the session and go on to delegate_. The proxy has only a plain pointer to what session_
 * owns, so it is detached before session_ is replaced, released or destroyed.
 */
#include "host/clipboard_session_manager.h"

#include "base/ipc/ipc_channel.h"
#include "base/logging.h"
#include "base/task_runner.h"
#include "host/clipboard_session_ipc.h"
#include "host/clipboard_session_process.h"
#include "host/clipboard_session_proxy.h"

namespace host {

ClipboardSessionManager::ClipboardSessionManager(std::shared_ptr<base::TaskRunner> task_runner,
                                                 ClipboardSession::Delegate* delegate)
    : SessionAgentManager(std::move(task_runner)),
      delegate_(delegate),
      proxy_(base::make_local_shared<ClipboardSessionProxy>())
{
    LOG(INFO) << "Ctor";
}

ClipboardSessionManager::~ClipboardSessionManager()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Dtor";
    // Other holders keep the proxy; it must not name the session that goes now.
    proxy_->detach();
    session_.reset();
    proxy_.reset();
}

void ClipboardSessionManager::onSessionAttached(std::unique_ptr<base::IpcChannel> channel)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    proxy_->detach();
    // The assignment destroys the previous session, if one is still held. The new one takes over
    // the channel and reports to this object.
    session_ = std::make_unique<ClipboardSessionIpc>(this, std::move(channel));
    proxy_->attachAndStart(session_.get());
}

std::optional<uint32_t> ClipboardSessionManager::agentUserId(uint32_t session_id)
{
    return ClipboardSessionProcess::userIdForSession(session_id);
}

// Only the two ids leave this function: |agent| is destroyed on return, which does not end the
// process. On failure |process| stays untouched.
bool ClipboardSessionManager::createProcess(uint32_t session_id, const std::wstring& channel_id,
                                            AgentProcess* process)
{
    std::unique_ptr<ClipboardSessionProcess> agent =
        ClipboardSessionProcess::create(session_id, channel_id);
    if (!agent)
        return false;

    process->process_id = static_cast<uint32_t>(agent->processId());
    process->user_id = static_cast<uint32_t>(agent->userId());
    return true;
}

void ClipboardSessionManager::onClipboardSessionStarted()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (delegate_)
        delegate_->onClipboardSessionStarted();
}

void ClipboardSessionManager::onClipboardSessionStopped()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (state() == State::DETACHING)
    {
        // Called from inside the session, which goes once the call has returned; the proxy
        // forgets it now, so no later call can reach it.
        proxy_->detach();
        task_runner_->deleteSoon(std::move(session_));
    }

    // The state changes before the delegate hears of the stop, so a delegate that asks for state()
    // finds DETACHED.
    setState(FROM_HERE, State::DETACHED);
    if (delegate_)
        delegate_->onClipboardSessionStopped();
}

void ClipboardSessionManager::onTextOnlyClipboardEvent(const proto::TextOnlyClipboardEvent& event)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (delegate_)
        delegate_->onTextOnlyClipboardEvent(event);
}

void ClipboardSessionManager::onClipboardEvent(const proto::ClipboardEvent& event)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (delegate_)
        delegate_->onClipboardEvent(event);
}

} // namespace host
