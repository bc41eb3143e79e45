/*
 * Turns the events of the agent's life into a current desktop session behind one lasting proxy.
 * createProcess() starts the agent, and onSessionAttached() wraps its connected pipe in a session,
 * which the proxy then starts. Reports from the session arrive here as its delegate and are passed
 * on to the outer delegate. The end of a session is the exception: if a detach was under way, the
 * outer delegate is told, but if the agent was attached, a placeholder session takes over instead.
 * Wherever a session is replaced or given up, the proxy is detached first, since it holds only a
 * raw pointer.
 */
#include "host/desktop_session_manager.h"

#include "base/ipc/ipc_channel.h"
#include "base/ipc/win/named_pipe_win.h"
#include "base/logging.h"
#include "base/task_runner.h"
#include "host/desktop_cursor_ipc.h"
#include "host/desktop_session_fake.h"
#include "host/desktop_session_ipc.h"
#include "host/desktop_session_process.h"
#include "host/desktop_session_proxy.h"

#include <unistd.h>

namespace host {

namespace {

// A killed agent cannot remove the socket of the cursor pipe it served; nobody listens on it any
// more, and nothing would ever remove it.
void removeLostCursorPipe(const std::wstring& agent_channel_id)
{
    // The proxy's channel id is empty until the first agent has attached, so there is no pipe to
    // look for.
    if (agent_channel_id.empty())
        return;
    const std::optional<std::string> path =
        base::win::pipeSocketPath(std::wstring(base::win::kPipeNamePrefix) +
                                  DesktopCursorIpc::kChannelIdPrefix + agent_channel_id);
    // Only a socket found stale is removed. One in any other state is left alone, since unlinking
    // a socket that is still served would cut off new connections to it.
    if (!path || base::win::probeExistingSocket(*path) != base::win::ExistingSocket::STALE)
        return;
    if (::unlink(path->c_str()) == 0)
        LOG(WARNING) << "Removed the cursor pipe the agent left behind: " << *path;
}

} // namespace

// The proxy is made once and kept for the manager's whole life. Sessions change behind it, so a
// holder's handle stays good across a lost agent or a new attach.
DesktopSessionManager::DesktopSessionManager(std::shared_ptr<base::TaskRunner> task_runner,
                                             DesktopSession::Delegate* delegate)
    : SessionAgentManager(std::move(task_runner)),
      delegate_(delegate),
      proxy_(base::make_local_shared<DesktopSessionProxy>())
{
    LOG(INFO) << "Ctor";
}

DesktopSessionManager::~DesktopSessionManager()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Dtor";
    // Other holders keep the proxy; it must not name the session that goes now.
    proxy_->detach();
    proxy_.reset();
    session_.reset();
}

void DesktopSessionManager::onSessionAttached(std::unique_ptr<base::IpcChannel> channel)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // Must precede the assignment below, which destroys the former session and would leave the
    // proxy with a dangling pointer.
    proxy_->detach();
    session_ = std::make_unique<DesktopSessionIpc>(std::move(channel), this);
    // Both values are set before the start, so that anyone who reacts to it finds the pipe and
    // user of this agent, not those of the former one.
    proxy_->setChannelId(channelId());
    proxy_->setAgentUserId(agentProcessUserId());
    proxy_->attachAndStart(session_.get());
}

std::optional<uint32_t> DesktopSessionManager::agentUserId(uint32_t session_id)
{
    return DesktopSessionProcess::userIdForSession(session_id);
}

bool DesktopSessionManager::createProcess(uint32_t session_id, const std::wstring& channel_id,
                                          AgentProcess* process)
{
    // The object is needed only for its two ids. It is destroyed on return, which leaves the agent
    // running, and |process| is written only on success.
    std::unique_ptr<DesktopSessionProcess> agent =
        DesktopSessionProcess::create(session_id, channel_id);
    if (!agent)
        return false;

    process->process_id = static_cast<uint32_t>(agent->processId());
    process->user_id = static_cast<uint32_t>(agent->userId());
    return true;
}

void DesktopSessionManager::onDesktopSessionStarted()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    delegate_->onDesktopSessionStarted();
}

void DesktopSessionManager::onDesktopSessionStopped()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // The state tells a requested end from a loss: DETACHING means that a detach was under way,
    // ATTACHED that the agent went unasked. In other states the report is ignored.
    switch (state())
    {
        case State::DETACHING:
            setState(FROM_HERE, State::DETACHED);
            // Called from inside the session, which goes once the call has returned.
            proxy_->detach();
            // The move empties session_ at once, while the object itself lives on until the queued
            // deletion runs.
            task_runner_->deleteSoon(std::move(session_));
            // Called last, when the state, the proxy and session_ are already settled; nothing of
            // the manager is used after it.
            delegate_->onDesktopSessionStopped();
            break;

        case State::ATTACHED:
        {
            setState(FROM_HERE, State::DETACHED);
            // The proxy still holds the lost agent's channel id, from which the cursor pipe's name
            // is made.
            removeLostCursorPipe(proxy_->channelId());
            // The lost session calls nothing after this notification, so it may go at once.
            proxy_->detach();
            session_ = std::make_unique<DesktopSessionFake>(task_runner_, this);
            proxy_->attachAndStart(session_.get());
            // Set only after the placeholder has started, so the manager counts as attached again
            // and a later loss would be handled the same way. The outer delegate gets no stop
            // report on this path.
            setState(FROM_HERE, State::ATTACHED);
            break;
        }

        default:
            break;
    }
}

void DesktopSessionManager::onScreenCaptured(const base::Frame* frame,
                                             const base::MouseCursor* mouse_cursor)
{
    delegate_->onScreenCaptured(frame, mouse_cursor);
}

void DesktopSessionManager::onAudioCaptured(const proto::AudioPacket& audio_packet)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    delegate_->onAudioCaptured(audio_packet);
}

void DesktopSessionManager::onCursorPositionChanged(const proto::CursorPosition& cursor_position)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    delegate_->onCursorPositionChanged(cursor_position);
}

void DesktopSessionManager::onScreenListChanged(const proto::ScreenList& list)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    delegate_->onScreenListChanged(list);
}

void DesktopSessionManager::onDragEvent(const proto::DragEvent& event)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    delegate_->onDragEvent(event);
}

void DesktopSessionManager::onInputStateEvent(const proto::InputStateEvent& event)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    delegate_->onInputStateEvent(event);
}

} // namespace host
