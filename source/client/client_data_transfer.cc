/*
 * Carries clipboard and drag-and-drop events between the host's connection and the local clipboard
 * and drag board. What the local side reports is copied into one reused message and sent; what the
 * host sends is parsed and handed to the clipboard or the board, whose answers come back through
 * the delegate methods. The monitor and the board are created in onSessionStarted, and host events
 * that find no clipboard or board are dropped. Connection states and the session's end stop here
 * as log lines at most.
 */
#include "client/client_data_transfer.h"

#include "base/logging.h"
#include "base/net/network_channel.h"
#include "common/clipboard_monitor.h"

namespace client {

ClientDataTransfer::ClientDataTransfer(std::shared_ptr<base::TaskRunner> task_runner,
                                       std::shared_ptr<base::IpcChannelProxy> ipc_channel_proxy,
                                       proto::internal::ClientSessionToApp* outgoing_message,
                                       std::function<void()> on_started)
    : Client(proto::SESSION_TYPE_DATA_TRANSFER, std::move(task_runner),
             std::move(ipc_channel_proxy), outgoing_message),
      on_started_(std::move(on_started))
{
    LOG(INFO) << "Ctor";
}

// Left to the base destructor, the stop would reach Client::onSessionEnded, because this class's
// overrides are gone by then, and the application could get a report.
ClientDataTransfer::~ClientDataTransfer()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Dtor";
    // Here, so that the end of the connection passes this session's filter.
    if (state() != State::STOPPED)
        stop();
}

void ClientDataTransfer::sendDragAction(const proto::DragAction& action)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // This is the member declared in this class, a message for the host, and not the base's
    // pointer of the same name. Clearing it keeps an earlier event of another kind from going
    // along.
    outgoing_message_.Clear();
    proto::DragEvent* event = outgoing_message_.mutable_drag_event();
    event->set_id(0);
    event->mutable_drag_action()->CopyFrom(action);
    sendMessage(outgoing_message_);
}

void ClientDataTransfer::processIpcMsg(const google::protobuf::MessageLite& /* message */)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // The application has no messages for this session.
}

void ClientDataTransfer::collectStatistics(proto::internal::SessionStatistics* /* statistics */)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // Its traffic is not part of the session's figures.
}

void ClientDataTransfer::onClipboardEvent(const proto::TextOnlyClipboardEvent& event)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    outgoing_message_.Clear();
    outgoing_message_.mutable_text_clipboard_event()->CopyFrom(event);
    sendMessage(outgoing_message_);
}

void ClientDataTransfer::onClipboardEvent(const proto::ClipboardEvent& event)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    outgoing_message_.Clear();
    outgoing_message_.mutable_clipboard_event()->CopyFrom(event);
    sendMessage(outgoing_message_);
}

void ClientDataTransfer::onDragEvent(const proto::DragEvent& event)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    outgoing_message_.Clear();
    outgoing_message_.mutable_drag_event()->CopyFrom(event);
    sendMessage(outgoing_message_);
}

// Does not call the base version, which would send the report to the application. Both tests must
// hold for a warning: an error whose reason is kClosedByPeer stays silent. The error's name is
// logged in place of an empty reason.
void ClientDataTransfer::onSessionEnded(const proto::ServerConnectionState& report)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // The desktop session ends this one with its own end, and the host with its own: only a
    // loss is news.
    if (report.error() != proto::NET_ERROR_SUCCESS &&
        report.reason() != base::NetworkChannel::kClosedByPeer)
    {
        LOG(WARNING) << "The data-transfer connection was lost: "
                     << (report.reason().empty() ? proto::NetError_Name(report.error())
                                                 : report.reason())
                     << "; the clipboard and drag-and-drop stop working";
    }
}

void ClientDataTransfer::onConnectionState(const proto::ServerConnectionState& state)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // A refused answer counts as a failure whatever its error; a disconnect needs an error as
    // well, so one with NET_ERROR_SUCCESS passes without a word.
    const bool failed = state.state() == proto::CONNECTION_STATE_RESPONSE_ERR ||
                        (state.state() == proto::CONNECTION_STATE_DISCONNECTED &&
                         state.error() != proto::NET_ERROR_SUCCESS);
    if (failed)
    {
        LOG(WARNING) << "The data-transfer connection failed: "
                     << (state.reason().empty() ? proto::NetError_Name(state.error())
                                                : state.reason())
                     << "; the clipboard and drag-and-drop do not work";
    }
}

void ClientDataTransfer::onSessionStarted()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // Reads from the host as soon as the relay has accepted.
    channel()->resume();
    // On a first start the monitor and the board do not exist yet at this point, so dragboard() is
    // null inside the callback.
    if (on_started_)
        on_started_();

    // An old monitor is destroyed before the new one is built; assignment alone would let both
    // live for a moment.
    clipboard_monitor_.reset();
    clipboard_monitor_ = std::make_unique<common::ClipboardMonitor>();
    clipboard_monitor_->start(taskRunner(), this);

    dragboard_.reset();
    dragboard_ = common::Dragboard::create(this, taskRunner());
}

void ClientDataTransfer::onMessageReceived(const base::ByteArray& buffer)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // Parsing clears the reused message first, so nothing of the last one remains. Bytes that do
    // not parse, such as FF FF FF, cost a warning and the session goes on.
    if (!incoming_message_.ParseFromArray(buffer.data(), static_cast<int>(buffer.size())))
    {
        LOG(WARNING) << "Failed to parse a message.";
        return;
    }

    // One kind is handled per message, the drag event first; a message with none of the three is
    // ignored.
    if (incoming_message_.has_drag_event())
    {
        onHostDragEvent(incoming_message_.drag_event());
    }
    else if (incoming_message_.has_clipboard_event())
    {
        if (common::Clipboard* clipboard = this->clipboard())
            clipboard->dispatchClipboardEvent(incoming_message_.clipboard_event());
    }
    else if (incoming_message_.has_text_clipboard_event())
    {
        if (common::Clipboard* clipboard = this->clipboard())
            clipboard->injectClipboardEvent(incoming_message_.text_clipboard_event());
    }
}

common::Clipboard* ClientDataTransfer::clipboard() const
{
    // The clipboard is made on its own thread after the monitor starts; events before are lost.
    return clipboard_monitor_ ? clipboard_monitor_->clipboard() : nullptr;
}

void ClientDataTransfer::onHostDragEvent(const proto::DragEvent& event)
{
    if (!dragboard_)
        return;

    // The viewer's board only answers requests; the host's own drag actions mean nothing here.
    switch (event.event_case())
    {
        case proto::DragEvent::kFormatDataRequest:
            dragboard_->onFormatDataRequest(event.format_data_request());
            break;
        case proto::DragEvent::kFileContentsRequest:
            dragboard_->onFileContentsRequest(event.file_contents_request());
            break;
        case proto::DragEvent::kCapabilities:
            dragboard_->onDragEventCapabilities(event.capabilities());
            break;
        // A host drag action such as DRAG_ACTION_DROP ends here unanswered.
        default:
            break;
    }
}

} // namespace client
