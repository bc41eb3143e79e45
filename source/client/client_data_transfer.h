#ifndef CLIENT_CLIENT_DATA_TRANSFER_H
#define CLIENT_CLIENT_DATA_TRANSFER_H

#include "client/client.h"
#include "common/clipboard.h"
#include "common/dragboard.h"
#include "proto/data_transfer.pb.h"

#include <functional>
#include <memory>

namespace common {
class ClipboardMonitor;
} // namespace common

namespace client {

// The data-transfer session (type 8): clipboard contents and drag-and-drop between the viewer and
// the host on a relay connection of its own. The desktop session makes it when the host offers
// clipboard or drag-and-drop. The application did not ask for it and hears nothing of it; a
// connection that could not be made, or that was lost (not ended in order by either side), is a
// WARNING in the log: the clipboard and drag-and-drop stop working then.
//
// Once the relay accepts, it reads from the host and runs the viewer's clipboard (formats and
// files, on the clipboard's own thread, $DISPLAY) and the drag board. What they report goes to
// the host; the host's clipboard events go to the clipboard and its drag requests to the board.
//
// Lives on the desktop session's thread, which owns it; the clipboard's events reach it through
// that thread's task runner, and none arrives after it has gone.
class ClientDataTransfer final : public Client,
                                 public common::Clipboard::Delegate,
                                 public common::Dragboard::Delegate
{
public:
    // |outgoing_message| may be null: the session's failures then reach nobody.
    // |on_started| runs once the relay has accepted the connection.
    ClientDataTransfer(std::shared_ptr<base::TaskRunner> task_runner,
                       std::shared_ptr<base::IpcChannelProxy> ipc_channel_proxy,
                       proto::internal::ClientSessionToApp* outgoing_message,
                       std::function<void()> on_started);
    ~ClientDataTransfer() final;

    // Sends the application's drag action to the host.
    void sendDragAction(const proto::DragAction& action);

    // The drag board once the relay has accepted, else null. The desktop session gives it the
    // application's dragged files.
    common::Dragboard* dragboard() const { return dragboard_.get(); }

    // Client.
    void processIpcMsg(const google::protobuf::MessageLite& message) final;
    void collectStatistics(proto::internal::SessionStatistics* statistics) final;

    // common::Clipboard::Delegate.
    void onClipboardEvent(const proto::TextOnlyClipboardEvent& event) final;
    void onClipboardEvent(const proto::ClipboardEvent& event) final;

    // common::Dragboard::Delegate.
    void onDragEvent(const proto::DragEvent& event) final;

protected:
    // Client.
    void onSessionStarted() final;
    void onMessageReceived(const base::ByteArray& buffer) final;
    void onSessionEnded(const proto::ServerConnectionState& report) final;
    void onConnectionState(const proto::ServerConnectionState& state) final;

private:
    void onHostDragEvent(const proto::DragEvent& event);
    // The monitor's clipboard, or null while there is none.
    common::Clipboard* clipboard() const;

    // Destroyed in reverse: the board and the clipboard (which ends its thread) go first.
    std::function<void()> on_started_;
    proto::data_transfer::ClientToHost outgoing_message_;
    proto::data_transfer::HostToClient incoming_message_;
    std::unique_ptr<common::ClipboardMonitor> clipboard_monitor_;
    std::unique_ptr<common::Dragboard> dragboard_;
};

} // namespace client

#endif // CLIENT_CLIENT_DATA_TRANSFER_H
