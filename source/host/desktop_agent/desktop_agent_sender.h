#ifndef HOST_DESKTOP_AGENT_SENDER_H
#define HOST_DESKTOP_AGENT_SENDER_H

#include <functional>
#include <memory>
#include <mutex>

namespace base {
class IpcChannelProxy;
} // namespace base

namespace proto::internal {
class DesktopToService;
} // namespace proto::internal

namespace host {

// The desktop agent's messages to the host service: each send lets its caller fill one case of a
// new message and hands the message to the pipe's proxy. Before the pipe is connected nothing is
// sent.
//
// Any thread: the agent's facilities send from the main thread and the shared-memory reports come
// from the capture thread, so the proxy is kept under a lock of its own that is never held while a
// message is filled or sent. There is no thread check, since every thread is a right one. Owned by
// the agent, which outlives the facilities that borrow it.
class DesktopAgentSender
{
public:
    using Fill = std::function<void(proto::internal::DesktopToService*)>;

    DesktopAgentSender();
    ~DesktopAgentSender();

    // The pipe is connected: its proxy carries every later message. Pipe thread, once.
    void setProxy(std::shared_ptr<base::IpcChannelProxy> proxy);
    // The pipe's proxy, null before the pipe is connected: for a facility that sends by itself
    // (the sound).
    std::shared_ptr<base::IpcChannelProxy> proxy() const;

    // Lets |fill| write one case of a new message and sends it.
    void send(const Fill& fill) const;

private:
    mutable std::mutex proxy_lock_;
    std::shared_ptr<base::IpcChannelProxy> proxy_;

    DesktopAgentSender(const DesktopAgentSender&) = delete;
    DesktopAgentSender& operator=(const DesktopAgentSender&) = delete;
};

} // namespace host

#endif // HOST_DESKTOP_AGENT_SENDER_H
