/*
 * Hands messages to the pipe's proxy, which is copied out under the lock so that filling and
 * sending run without it.
 */
#include "host/desktop_agent/desktop_agent_sender.h"

#include "base/ipc/ipc_channel_proxy.h"
#include "host/shared/message_serialization.h"
#include "proto/host_agent.pb.h"

namespace host {

DesktopAgentSender::DesktopAgentSender() = default;

DesktopAgentSender::~DesktopAgentSender() = default;

void DesktopAgentSender::setProxy(std::shared_ptr<base::IpcChannelProxy> proxy)
{
    std::scoped_lock lock(proxy_lock_);
    proxy_ = std::move(proxy);
}

std::shared_ptr<base::IpcChannelProxy> DesktopAgentSender::proxy() const
{
    std::scoped_lock lock(proxy_lock_);
    return proxy_;
}

void DesktopAgentSender::send(const Fill& fill) const
{
    std::shared_ptr<base::IpcChannelProxy> channel_proxy = proxy();
    // Leaves before |fill| is called, so a caller cannot count on its side effects.
    if (!channel_proxy)
        return;

    proto::internal::DesktopToService message;
    fill(&message);
    channel_proxy->send(serializeMessage(message));
}

} // namespace host
