/*
 * Carries clipboard and drag events between one viewer's relay connection and the session's
 * desktop and clipboard proxies. Once the connection starts, an id derived from the offer's
 * connection id is stored and reading begins. Incoming clipboard and drag events are stamped with
 * that id before they reach a proxy, and outgoing ones are filtered by it. Text-only clipboard
 * events carry no id here and pass both ways unfiltered.
 */
#include "host/service/client_session_data_transfer.h"

#include "base/logging.h"
#include "base/net/connection_id.h"
#include "base/task_runner.h"
#include "host/service/clipboard_session_proxy.h"
#include "host/service/desktop_session_proxy.h"

namespace host {

namespace {

// state() in the header casts the relay session's state straight to this class's enum, so the
// numeric values must agree; the assertions below stop the build if either enum is renumbered.
constexpr bool sameState(ClientSessionDataTransfer::State own, base::RelaySession::State relay)
{
    return static_cast<int32_t>(own) == static_cast<int32_t>(relay);
}

static_assert(sameState(ClientSessionDataTransfer::State::CREATED,
                        base::RelaySession::State::NOT_STARTED));
static_assert(sameState(ClientSessionDataTransfer::State::CONNECTED,
                        base::RelaySession::State::STARTED));
static_assert(sameState(ClientSessionDataTransfer::State::STOPPED,
                        base::RelaySession::State::STOPPED));

} // namespace

ClientSessionDataTransfer::ClientSessionDataTransfer(
    std::shared_ptr<base::TaskRunner> task_runner,
    base::local_shared_ptr<DesktopSessionProxy> desktop_session_proxy,
    base::local_shared_ptr<ClipboardSessionProxy> clipboard_session_proxy)
    : base::RelaySession(std::move(task_runner)),
      desktop_session_proxy_(std::move(desktop_session_proxy)),
      clipboard_session_proxy_(std::move(clipboard_session_proxy))
{
    LOG(INFO) << "Ctor";
}

ClientSessionDataTransfer::~ClientSessionDataTransfer()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // The relay session stops the connection: this session reports nothing of its end.
    LOG(INFO) << "Dtor";
}

void ClientSessionDataTransfer::onSessionStarted()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // Set before reading resumes, so the first message read is already stamped with the right id.
    transfer_id_ = base::dataTransferId(offer().request().connection_id());
    channel()->resume();
}

void ClientSessionDataTransfer::onMessageReceived(const base::ByteArray& buffer)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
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
            // Overwrites whatever id the viewer sent, so a viewer cannot have its events answered
            // to another one.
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

        // This event goes on unchanged: there is no id to stamp.
        case Message::kTextClipboardEvent:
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

    // The message object is reused between sends; without the clear, a field of the former event
    // could go out with this one.
    outgoing_message_.Clear();
    proto::DragEvent* drag_event = outgoing_message_.mutable_drag_event();
    *drag_event = event;
    // The id served to pick the viewer and is not sent on to it.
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
    // Rewrites the id too: an event that came with 0 leaves with this viewer's own id.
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
    // The qualified name is needed: this method hides the base one, and a plain
    // sendMessage(message) would call itself without end.
    base::RelaySession::sendMessage(message);
}

} // namespace host
