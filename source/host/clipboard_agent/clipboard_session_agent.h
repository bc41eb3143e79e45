#ifndef HOST_CLIPBOARD_SESSION_AGENT_H
#define HOST_CLIPBOARD_SESSION_AGENT_H

#include "base/ipc/ipc_channel.h"
#include "base/threading/thread_checker.h"
#include "common/clipboard.h"
#include "proto/host_agent.pb.h"

#include <memory>
#include <string_view>

namespace common {
class ClipboardMonitor;
} // namespace common

namespace host {

// The clipboard agent's side of the clipboard pipe: connects to the service, starts the clipboard
// monitor when the service enables it, hands the service's clipboard messages to the clipboard
// and sends the clipboard's events back.
//
// Everything runs on the main thread. The agent holds the main thread's auto task runner; when
// the pipe closes it gives the monitor, the channel and that runner away, so that the loop quits
// once the monitor is gone.
class ClipboardSessionAgent final : public base::IpcChannel::Listener,
                                    public common::Clipboard::Delegate
{
public:
    explicit ClipboardSessionAgent(std::shared_ptr<base::TaskRunner> task_runner);
    ~ClipboardSessionAgent() final;

    // Connects to the service's pipe and starts reading; false (logged) when it cannot.
    bool connect(std::wstring_view channel_id);
    // Starts the clipboard monitor once; a second call only warns.
    void start();

    // base::IpcChannel::Listener implementation.
    void onIpcDisconnected() final;
    void onIpcMessageReceived(const base::ByteArray& buffer) final;

    // common::Clipboard::Delegate implementation.
    void onClipboardEvent(const proto::TextOnlyClipboardEvent& event) final;
    void onClipboardEvent(const proto::ClipboardEvent& event) final;

private:
    void onDesktopControl(proto::internal::DesktopControl::Action action);
    void sendToService();

    bool started_ = false;
    std::shared_ptr<base::TaskRunner> task_runner_;
    std::unique_ptr<base::IpcChannel> channel_;
    std::unique_ptr<common::ClipboardMonitor> monitor_;
    std::unique_ptr<proto::internal::ServiceToClipboard> incoming_message_;
    std::unique_ptr<proto::internal::ClipboardToService> outgoing_message_;

    [[no_unique_address]] base::ThreadChecker thread_checker_;

    ClipboardSessionAgent(const ClipboardSessionAgent&) = delete;
    ClipboardSessionAgent& operator=(const ClipboardSessionAgent&) = delete;
};

} // namespace host

#endif // HOST_CLIPBOARD_SESSION_AGENT_H
