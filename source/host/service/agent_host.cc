#include "host/service/agent_host.h"

#include "base/ipc/ipc_channel.h"
#include "base/ipc/win/named_pipe_win.h"
#include "base/logging.h"
#include "base/task_runner.h"
#include "host/service/clipboard_session_ipc.h"
#include "host/service/desktop_cursor_ipc.h"
#include "host/service/desktop_session_fake.h"
#include "host/service/desktop_session_ipc.h"

#include <unistd.h>

namespace host {

namespace {

std::unique_ptr<DesktopSession> desktopOverPipe(std::unique_ptr<base::IpcChannel> channel,
                                                DesktopSession::Delegate* delegate)
{
    return std::make_unique<DesktopSessionIpc>(std::move(channel), delegate);
}

std::unique_ptr<DesktopSession> desktopPlaceholder(std::shared_ptr<base::TaskRunner> task_runner,
                                                   DesktopSession::Delegate* delegate)
{
    return std::make_unique<DesktopSessionFake>(std::move(task_runner), delegate);
}

// A killed agent cannot remove the socket of the cursor pipe it served; nobody listens on it any
// more, and nothing would ever remove it.
void removeLostCursorPipe(const DesktopSessionProxy& proxy)
{
    const std::wstring& agent_channel_id = proxy.channelId();
    if (agent_channel_id.empty())
        return;
    const std::optional<std::string> path =
        base::win::pipeSocketPath(std::wstring(base::win::kPipeNamePrefix) +
                                  DesktopCursorIpc::kChannelIdPrefix + agent_channel_id);
    if (!path || base::win::probeExistingSocket(*path) != base::win::ExistingSocket::STALE)
        return;
    // The loss itself is the warning.
    if (::unlink(path->c_str()) == 0)
        LOG(INFO) << "Removed the cursor pipe the agent left behind: " << *path;
}

std::unique_ptr<ClipboardSession> clipboardOverPipe(std::unique_ptr<base::IpcChannel> channel,
                                                    ClipboardSession::Delegate* delegate)
{
    return std::make_unique<ClipboardSessionIpc>(delegate, std::move(channel));
}

// What sets the agents apart: one row for each proxy type.
template <class Proxy>
struct AgentParts
{
    using Session = typename Proxy::Session;
    using Delegate = typename Session::Delegate;

    AgentKind kind;
    // For the log and the application: "the desktop agent".
    const char* name;
    // The session over the agent's connected pipe.
    std::unique_ptr<Session> (*over_pipe)(std::unique_ptr<base::IpcChannel> channel,
                                          Delegate* delegate);
    // The session that stands in for an agent lost while attached; null: none.
    std::unique_ptr<Session> (*placeholder)(std::shared_ptr<base::TaskRunner> task_runner,
                                            Delegate* delegate);
    // Clears what an agent lost while attached could not clear itself; may be null.
    void (*clear_lost_agent)(const Proxy& proxy);
    // Tells the delegate that the agent's session ended.
    void (Delegate::*report_end)();
};

template <class Proxy>
extern const AgentParts<Proxy> kParts;

template <>
const AgentParts<DesktopSessionProxy> kParts<DesktopSessionProxy> = {
    AgentKind::DESKTOP,  "the desktop agent",   &desktopOverPipe,
    &desktopPlaceholder, &removeLostCursorPipe, &DesktopSession::Delegate::onDesktopSessionStopped};

template <>
const AgentParts<ClipboardSessionProxy> kParts<ClipboardSessionProxy> = {
    AgentKind::CLIPBOARD,
    "the clipboard agent",
    &clipboardOverPipe,
    nullptr,
    nullptr,
    &ClipboardSession::Delegate::onClipboardSessionStopped};

} // namespace

template <class Proxy>
AgentHost<Proxy>::AgentHost(std::shared_ptr<base::TaskRunner> task_runner, Delegate* delegate)
    : SessionAgentManager(std::move(task_runner)),
      delegate_(delegate),
      proxy_(base::make_local_shared<Proxy>())
{
    LOG(INFO) << "Ctor";
    CHECK(delegate_);
}

template <class Proxy>
AgentHost<Proxy>::~AgentHost()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Dtor";
    // Other holders keep the proxy; it must not name the session that goes now.
    proxy_->detach();
    session_.reset();
    proxy_.reset();
}

template <class Proxy>
void AgentHost<Proxy>::onSessionAttached(std::unique_ptr<base::IpcChannel> channel)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    proxy_->detach();
    // A former session (the placeholder, or one whose agent was lost) goes now.
    session_ = kParts<Proxy>.over_pipe(std::move(channel), delegate_);
    session_->setEndHandler([this]() { onAgentEnded(); });
    lost_ = false;
    attached_at_ = std::chrono::steady_clock::now();
    proxy_->setChannelId(channelId());
    proxy_->setAgentUserId(agentProcessUserId());
    proxy_->attachAndStart(session_.get());
}

template <class Proxy>
void AgentHost<Proxy>::ensureAttached(uint32_t session_id)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    const State current = state();
    if (current == State::STARTING || (current == State::ATTACHED && !lost_))
        return;
    restarts_in_a_row_ = 0;
    // The placeholder counts as attached; the agent's attach replaces it.
    if (current == State::ATTACHED)
        setState(FROM_HERE, State::DETACHED);
    attachSession(FROM_HERE, session_id);
}

template <class Proxy>
void AgentHost<Proxy>::onAttachFailed(const std::string& reason)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(ERROR) << "Cannot bring " << kParts<Proxy>.name << " into login session " << sessionId()
               << ": " << reason;
    if (listener_)
        listener_->onAgentFailed(std::string(kParts<Proxy>.name) + ": " + reason);
}

template <class Proxy>
void AgentHost<Proxy>::checkSession(uint32_t session_id,
                                    std::function<void(const std::string& refusal)> done)
{
    checkAgentSession(
        kParts<Proxy>.kind, session_id, task_runner_,
        [this, alive = std::weak_ptr<char>(alive_), done = std::move(done)](
            const std::string& refusal, const base::win::SessionEnvironment& environment) {
            if (alive.expired())
                return;
            environment_ = environment;
            done(refusal);
        });
}

template <class Proxy>
std::optional<uint32_t> AgentHost<Proxy>::agentUserId(uint32_t session_id)
{
    return agentUserIdForSession(kParts<Proxy>.kind, session_id);
}

template <class Proxy>
bool AgentHost<Proxy>::createProcess(uint32_t session_id, const std::wstring& channel_id,
                                     AgentProcess* process)
{
    // The handle closes at once: the agent is watched through its pipe alone.
    std::optional<AgentProcessInfo> started =
        startAgent(kParts<Proxy>.kind, session_id, channel_id, &environment_);
    if (!started)
        return false;

    process->process_id = static_cast<uint32_t>(started->process_id);
    process->user_id = static_cast<uint32_t>(started->user_id);
    return true;
}

template <class Proxy>
void AgentHost<Proxy>::onAgentEnded()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    const State current = state();
    if (current == State::DETACHING)
    {
        setState(FROM_HERE, State::DETACHED);
        // Called from inside the session, which goes once the call has returned; the proxy
        // forgets it now, so no later call can reach it.
        proxy_->detach();
        task_runner_->deleteSoon(std::move(session_));
        (delegate_->*kParts<Proxy>.report_end)();
        return;
    }

    if (current != State::ATTACHED || lost_)
    {
        if (!kParts<Proxy>.placeholder)
        {
            // A session that ends while its replacement starts leaves the new attach alone.
            if (current != State::STARTING)
                setState(FROM_HERE, State::DETACHED);
            (delegate_->*kParts<Proxy>.report_end)();
        }
        return;
    }

    // Nobody asked for it: the agent crashed or was killed.
    LOG(WARNING) << "The agent's pipe closed unasked: " << kParts<Proxy>.name << " (process "
                 << agentProcessId() << ") has ended";
    setState(FROM_HERE, State::DETACHED);
    if (kParts<Proxy>.placeholder)
    {
        if (kParts<Proxy>.clear_lost_agent)
            kParts<Proxy>.clear_lost_agent(*proxy_);
        // The lost session calls nothing after its report, so it may go at once.
        proxy_->detach();
        session_ = kParts<Proxy>.placeholder(task_runner_, delegate_);
        proxy_->attachAndStart(session_.get());
        setState(FROM_HERE, State::ATTACHED);
        lost_ = true;
    }
    else
    {
        (delegate_->*kParts<Proxy>.report_end)();
    }
    restartLostAgent();
}

template <class Proxy>
void AgentHost<Proxy>::restartLostAgent()
{
    // Without a viewer nothing needs it; the next one starts it.
    if (!listener_ || !listener_->isAgentNeeded())
        return;

    if (std::chrono::steady_clock::now() - attached_at_ >= kSteadyRunTime)
        restarts_in_a_row_ = 0;
    if (restarts_in_a_row_ >= kMaxRestartsInARow)
    {
        const std::string reason = "it ended " + std::to_string(restarts_in_a_row_ + 1) +
                                   " times in a row soon after its start";
        LOG(ERROR) << "Gave up " << kParts<Proxy>.name << ": " << reason;
        listener_->onAgentFailed(std::string(kParts<Proxy>.name) + ": " + reason);
        return;
    }
    ++restarts_in_a_row_;
    LOG(INFO) << "Starting " << kParts<Proxy>.name << " again (" << restarts_in_a_row_ << " of "
              << kMaxRestartsInARow << " in a row)";
    if (state() == State::ATTACHED)
        setState(FROM_HERE, State::DETACHED);
    attachSession(FROM_HERE, sessionId());
}

template class AgentHost<DesktopSessionProxy>;
template class AgentHost<ClipboardSessionProxy>;

} // namespace host
