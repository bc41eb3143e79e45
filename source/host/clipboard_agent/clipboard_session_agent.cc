#include "host/clipboard_agent/clipboard_session_agent.h"

#include "base/desktop/desktop_backend.h"
#include "base/logging.h"
#include "base/task_runner.h"
#include "common/clipboard_monitor.h"
#include "host/shared/message_serialization.h"

namespace host {

ClipboardSessionAgent::ClipboardSessionAgent(std::shared_ptr<base::TaskRunner> task_runner)
    : task_runner_(std::move(task_runner)),
      incoming_message_(std::make_unique<proto::internal::ServiceToClipboard>()),
      outgoing_message_(std::make_unique<proto::internal::ClipboardToService>())
{
    LOG(INFO) << "Ctor";
}

ClipboardSessionAgent::~ClipboardSessionAgent()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    outgoing_message_.reset();
    incoming_message_.reset();
    monitor_.reset();
    if (channel_)
        channel_->setListener(nullptr);
    channel_.reset();
    task_runner_.reset();
}

bool ClipboardSessionAgent::connect(std::wstring_view channel_id)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    channel_ = std::make_unique<base::IpcChannel>();
    if (!channel_->connect(std::wstring(channel_id)))
    {
        LOG(WARNING) << "Failed to connect ipc server. (channel_id=" << channel_id << ")";
        return false;
    }
    channel_->setListener(this);
    channel_->resume();
    LOG(INFO) << "Connected to host process.";
    return true;
}

void ClipboardSessionAgent::start()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (started_)
    {
        LOG(WARNING) << "Session already started";
        return;
    }
    started_ = true;

    monitor_ = std::make_unique<common::ClipboardMonitor>();
    monitor_->start(task_runner_, this);
}

void ClipboardSessionAgent::onIpcDisconnected()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Clipboard<=>Host IPC channel disconnected";

    // The monitor's thread holds a copy of the runner until the monitor is deleted; the loop
    // quits once the last copy is gone.
    task_runner_->deleteSoon(std::move(monitor_));
    // Not inside its own callback.
    task_runner_->deleteSoon(std::move(channel_));
    task_runner_.reset();
}

void ClipboardSessionAgent::onIpcMessageReceived(const base::ByteArray& buffer)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (!incoming_message_->ParseFromArray(buffer.data(), static_cast<int>(buffer.size())))
    {
        LOG(ERROR) << "Invalid message from service";
        return;
    }

    // Before the first ENABLE there is no clipboard: its messages are dropped.
    common::Clipboard* clipboard = monitor_ ? monitor_->clipboard() : nullptr;
    switch (incoming_message_->message_case())
    {
        case proto::internal::ServiceToClipboard::kControl:
            onDesktopControl(incoming_message_->control().action());
            break;
        case proto::internal::ServiceToClipboard::kClipboardEvent:
            if (clipboard)
                clipboard->dispatchClipboardEvent(incoming_message_->clipboard_event());
            break;
        case proto::internal::ServiceToClipboard::kTextClipboardEvent:
            if (clipboard)
                clipboard->injectClipboardEvent(incoming_message_->text_clipboard_event());
            break;
        default:
            LOG(ERROR) << "Unhandled message from service";
            break;
    }
}

void ClipboardSessionAgent::onDesktopControl(proto::internal::DesktopControl::Action action)
{
    LOG(INFO) << "Control received: " << proto::internal::DesktopControl::Action_Name(action);

    switch (action)
    {
        case proto::internal::DesktopControl::DISABLE:
            if (!monitor_)
                break;
            monitor_->clearClipboard();
            // A desktop that shows its clipboard in use (a compositor's remote-desktop session,
            // shown as shared while it lives) gives it up with the last viewer; the next ENABLE
            // makes it again.
            if (base::DesktopBackend::forProcess()->showsFacilitiesInUse())
            {
                monitor_.reset();
                started_ = false;
            }
            break;
        case proto::internal::DesktopControl::ENABLE:
            start();
            break;
        default:
            // The service sends this agent only these two: log-off and lock are the desktop
            // agent's.
            break;
    }
}

void ClipboardSessionAgent::onClipboardEvent(const proto::TextOnlyClipboardEvent& event)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    outgoing_message_->Clear();
    *outgoing_message_->mutable_text_clipboard_event() = event;
    sendToService();
}

void ClipboardSessionAgent::onClipboardEvent(const proto::ClipboardEvent& event)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    outgoing_message_->Clear();
    *outgoing_message_->mutable_clipboard_event() = event;
    sendToService();
}

void ClipboardSessionAgent::sendToService()
{
    // An event the monitor reported just before the pipe closed has nowhere to go.
    if (!channel_)
        return;
    channel_->send(serializeMessage(*outgoing_message_));
}

} // namespace host
