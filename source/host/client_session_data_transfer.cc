/*
 * Carries clipboard and drag messages between one viewer's connection and the proxies of the
 * desktop and clipboard agents. start() gives the offer to a peer manager, whose answer arrives in
 * onServerResponse(); an accepted channel is kept there, its transfer id noted and its reading
 * resumed. Messages from the viewer are then passed to the proxies, drag and clipboard events
 * stamped with that id, and events coming back are filtered by it. One incoming and one outgoing
 * message object are reused for all traffic, which relies on everything running on one thread.
 */
#include "host/client_session_data_transfer.h"

#include "base/logging.h"
#include "base/net/connection_id.h"
#include "base/task_runner.h"
#include "host/clipboard_session_proxy.h"
#include "host/desktop_session_proxy.h"
#include "host/message_serialization.h"

namespace host {

ClientSessionDataTransfer::ClientSessionDataTransfer(
    std::shared_ptr<base::TaskRunner> task_runner,
    base::local_shared_ptr<DesktopSessionProxy> desktop_session_proxy,
    base::local_shared_ptr<ClipboardSessionProxy> clipboard_session_proxy)
    : task_runner_(std::move(task_runner)),
      desktop_session_proxy_(std::move(desktop_session_proxy)),
      clipboard_session_proxy_(std::move(clipboard_session_proxy))
{
    LOG(INFO) << "Ctor";
}

ClientSessionDataTransfer::~ClientSessionDataTransfer()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Dtor";
    if (state_ != State::STOPPED)
        stop();
    // The channel is shared, so another holder may keep it alive past this object; without this
    // its later callbacks would reach a deleted listener.
    if (channel_)
        channel_->setListener(nullptr);
    channel_.reset();
    peer_manager_.reset();
}

void ClientSessionDataTransfer::start(const proto::ConnectionOffer& offer)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // The state stays CREATED until the relay answers or stop() is called, so a repeated start()
    // gets past this check until then. A stopped object cannot be started again.
    if (state_ != State::CREATED)
    {
        LOG(ERROR) << "Client already started before";
        return;
    }

    offer_ = offer;
    LOG(INFO) << "Starting connection";

    // A manager of an earlier, unanswered start goes with its peer.
    peer_manager_ = std::make_unique<base::PeerManager>(task_runner_, this);
    peer_manager_->addPeer(offer_);
}

void ClientSessionDataTransfer::stop()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (state_ == State::STOPPED)
    {
        LOG(WARNING) << "Client already stopped";
        return;
    }

    LOG(INFO) << "Stop called";
    state_ = State::STOPPED;
    // Stopping before the relay has answered finds no channel and only changes the state. The
    // channel is just disconnected here; the destructor releases it.
    if (channel_)
        channel_->disconnect();
}

void ClientSessionDataTransfer::onServerResponse(std::shared_ptr<base::NetworkChannel> channel,
                                                 const proto::ConnectionOffer& offer,
                                                 const proto::Response& response)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Server response for connection id: "
              << base::connectionIdToString(response.connection_id())
              << " with status: " << proto::Response::Status_Name(response.status());

    // A refusal leaves channel_ and transfer_id_ as they were, and stop() makes the state STOPPED,
    // so a later start() is turned away.
    if (response.status() != proto::Response::OK)
    {
        channel.reset();
        stop();
        return;
    }

    state_ = State::CONNECTED;
    channel_ = std::move(channel);
    channel_->setListener(this);
    transfer_id_ = base::dataTransferId(offer.request().connection_id());
    // Comes last: a message handled before transfer_id_ is set would be stamped 0, the id that
    // sendClipboardEvent() takes as meant for every viewer.
    channel_->resume();
}

void ClientSessionDataTransfer::onDisconnected(base::NetworkChannel::ErrorCode error_code)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Connection terminated: " << base::NetworkChannel::errorToString(error_code);
    if (channel_)
        base::logRelayConnectionEnd(
            *channel_, base::connectionIdToString(channel_->offer().request().connection_id()));
}

void ClientSessionDataTransfer::onMessageReceived(const base::ByteArray& buffer)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // Parsing clears the reused object first, so nothing of the previous message remains. A
    // message that fails to parse is dropped and the connection goes on.
    if (!incoming_message_.ParseFromArray(buffer.data(), static_cast<int>(buffer.size())))
    {
        LOG(WARNING) << "Failed to parse a message.";
        return;
    }

    using Message = proto::data_transfer::ClientToHost;
    switch (incoming_message_.message_case())
    {
        case Message::kDragEvent:
        {
            proto::DragEvent* event = incoming_message_.mutable_drag_event();
            // Overwrites whatever id the viewer sent: with transfer id 7, an event that arrives
            // with id 9 is passed on as 7.
            event->set_id(transfer_id_);
            desktop_session_proxy_->injectDragEvent(*event);
            break;
        }

        case Message::kClipboardEvent:
        {
            proto::ClipboardEvent* event = incoming_message_.mutable_clipboard_event();
            event->set_id(transfer_id_);
            clipboard_session_proxy_->injectClipboardEvent(*event);
            break;
        }

        case Message::kTextClipboardEvent:
            // Text events get no id, and sendTextClipboardEvent() likewise passes on each one
            // without a filter.
            clipboard_session_proxy_->injectTextOnlyClipboardEvent(
                incoming_message_.text_clipboard_event());
            break;

        default:
            LOG(WARNING) << "Unhandled message.";
            break;
    }
}

void ClientSessionDataTransfer::sendDragEvent(const proto::DragEvent& event)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // Events of other viewers are not ours to pass on.
    if (event.id() != transfer_id_)
        return;

    outgoing_message_.Clear();
    proto::DragEvent* drag_event = outgoing_message_.mutable_drag_event();
    *drag_event = event;
    // The id only serves the choice of viewer above, so it is not sent on. Unlike clipboard
    // events, a drag event with id 0 is dropped once the viewer has a nonzero id.
    drag_event->clear_id();
    sendMessage(outgoing_message_);
}

void ClientSessionDataTransfer::sendClipboardEvent(const proto::ClipboardEvent& event)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // Id 0 is for every viewer.
    if (event.id() != transfer_id_ && event.id() != 0)
        return;

    outgoing_message_.Clear();
    proto::ClipboardEvent* clipboard_event = outgoing_message_.mutable_clipboard_event();
    *clipboard_event = event;
    // With transfer id 7, events with id 7 and id 0 both leave here as 7, and one with id 8 was
    // dropped above.
    clipboard_event->set_id(transfer_id_);
    sendMessage(outgoing_message_);
}

void ClientSessionDataTransfer::sendTextClipboardEvent(const proto::TextOnlyClipboardEvent& event)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    outgoing_message_.Clear();
    *outgoing_message_.mutable_text_clipboard_event() = event;
    sendMessage(outgoing_message_);
}

void ClientSessionDataTransfer::sendMessage(const proto::data_transfer::HostToClient& message)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // There is no channel before the relay accepts or after it refuses. Messages sent then are
    // lost, not queued.
    if (!channel_)
    {
        LOG(WARNING) << "sendMessage called but channel not initialized";
        return;
    }
    channel_->send(serializeMessage(message));
}

} // namespace host
