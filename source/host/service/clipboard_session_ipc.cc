/*
 * Carries a clipboard session over an IPC channel to the agent. Outgoing calls fill one reused
 * protobuf message, which sendOutgoingMessage serializes and sends; incoming buffers are parsed
 * into another and handed to the delegate by kind. start() must be called to resume the channel
 * before messages flow, and all methods belong to one thread, which is why the two messages can be
 * shared without a lock.
 */
#include "host/service/clipboard_session_ipc.h"

#include "base/logging.h"
#include "host/shared/message_serialization.h"

namespace host {

ClipboardSessionIpc::ClipboardSessionIpc(Delegate* delegate,
                                         std::unique_ptr<base::IpcChannel> channel)
    : delegate_(delegate),
      channel_(std::move(channel)),
      outgoing_message_(std::make_unique<proto::internal::ServiceToClipboard>()),
      incoming_message_(std::make_unique<proto::internal::ClipboardToService>())
{
    LOG(INFO) << "Ctor";
    CHECK(delegate_);
    CHECK(channel_);
    channel_->setListener(this);
}

ClipboardSessionIpc::~ClipboardSessionIpc()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Dtor";
    // The channel holds a plain pointer to this object, so it is cleared before the members go
    // away.
    channel_->setListener(nullptr);
}

void ClipboardSessionIpc::start()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Start IPC desktop session";
    // Resumed before the delegate is told, because a delegate may answer the start by sending a
    // control action at once, as ClipboardHub does.
    channel_->resume();
    delegate_->onClipboardSessionStarted();
}

void ClipboardSessionIpc::stop()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Stop IPC desktop session";
    channel_->disconnect(FROM_HERE);
}

void ClipboardSessionIpc::control(proto::internal::DesktopControl::Action action)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Send CONTROL with action: "
              << proto::internal::DesktopControl::Action_Name(action);
    outgoing_message_->mutable_control()->set_action(action);
    sendOutgoingMessage();
}

void ClipboardSessionIpc::injectTextOnlyClipboardEvent(const proto::TextOnlyClipboardEvent& event)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    *outgoing_message_->mutable_text_clipboard_event() = event;
    sendOutgoingMessage();
}

void ClipboardSessionIpc::injectClipboardEvent(const proto::ClipboardEvent& event)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    *outgoing_message_->mutable_clipboard_event() = event;
    sendOutgoingMessage();
}

void ClipboardSessionIpc::onIpcDisconnected()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Host<=>Clipboard IPC channel disconnected";
    // The delegate hears of the end only if reportEndToHandler() returns false; otherwise that
    // call has already dealt with it.
    if (!reportEndToHandler())
        delegate_->onClipboardSessionStopped();
}

void ClipboardSessionIpc::onIpcMessageReceived(const base::ByteArray& buffer)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // Parsing replaces what the previous message left behind. A buffer that does not parse is
    // logged and dropped, and the session stays open.
    if (!incoming_message_->ParseFromArray(buffer.data(), static_cast<int>(buffer.size())))
    {
        LOG(ERROR) << "Invalid message from desktop";
        return;
    }

    using Message = proto::internal::ClipboardToService;
    switch (incoming_message_->message_case())
    {
        case Message::kClipboardEvent:
            delegate_->onClipboardEvent(incoming_message_->clipboard_event());
            break;
        case Message::kTextClipboardEvent:
            delegate_->onTextOnlyClipboardEvent(incoming_message_->text_clipboard_event());
            break;
        // Also reached when a message parses but has no kind set.
        default:
            LOG(ERROR) << "Unhandled message from clipboard";
            break;
    }
}

void ClipboardSessionIpc::sendOutgoingMessage()
{
    channel_->send(serializeMessage(*outgoing_message_));
}

} // namespace host
