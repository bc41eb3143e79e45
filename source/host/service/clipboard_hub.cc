/*
 * Connects one clipboard agent with many desktop viewers. Calls from the user session go down to
 * the agent host, while the clipboard session reports back through the Delegate methods, which fan
 * each event out over viewers_. The hub reads viewers_ both to decide whether an agent is needed
 * and whether a started session is enabled, so it holds no viewer state of its own.
 */
#include "host/service/clipboard_hub.h"

#include "base/logging.h"
#include "host/service/agent_host.h"
#include "host/service/client_session_data_transfer.h"
#include "host/service/desktop_viewers.h"

namespace host {

// The proxy is taken from agent_host_, so agent_host_ must stay declared before proxy_ in the
// class.
ClipboardHub::ClipboardHub(std::shared_ptr<base::TaskRunner> task_runner,
                           const DesktopViewers& viewers)
    : viewers_(viewers),
      agent_host_(std::make_unique<ClipboardAgentHost>(std::move(task_runner), this)),
      proxy_(agent_host_->sessionProxy())
{
    agent_host_->setListener(this);
}

ClipboardHub::~ClipboardHub()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // The hub gives up its handle first, then ends the host that was handed a pointer to this hub.
    proxy_.reset();
    agent_host_.reset();
}

void ClipboardHub::attach(uint32_t session_id)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    agent_host_->attachSession(FROM_HERE, session_id);
}

void ClipboardHub::detach()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    agent_host_->detachSession(FROM_HERE);
}

void ClipboardHub::ensureAgent(uint32_t session_id)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    agent_host_->ensureAttached(session_id);
}

bool ClipboardHub::isAgentNeeded()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    return !viewers_.empty();
}

void ClipboardHub::onAgentFailed(const std::string& /* reason */)
{
    // The agent host has logged it.
}

void ClipboardHub::onClipboardSessionStarted()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Clipboard session is connected";
    // With no viewers, or while paused, the session stays connected but gets no ENABLE from here.
    if (!viewers_.empty() && !viewers_.paused)
        proxy_->control(proto::internal::DesktopControl::ENABLE);
}

void ClipboardHub::onClipboardSessionStopped()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Clipboard session is disconnected";
}

void ClipboardHub::onTextOnlyClipboardEvent(const proto::TextOnlyClipboardEvent& event)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    viewers_.forEach([&](ClientSessionDesktop* viewer) { viewer->sendTextClipboardEvent(event); });
}

void ClipboardHub::onClipboardEvent(const proto::ClipboardEvent& event)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    viewers_.forEach([&](ClientSessionDesktop* viewer) {
        // A viewer without a data-transfer session is skipped and does not receive this event.
        if (ClientSessionDataTransfer* data_transfer = viewer->dataTransferSession())
            data_transfer->sendClipboardEvent(event);
    });
}

} // namespace host
