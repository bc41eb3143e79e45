#ifndef HOST_CLIENT_SESSION_DATA_TRANSFER_H
#define HOST_CLIENT_SESSION_DATA_TRANSFER_H

#include "base/memory/local_shared_ptr.h"
#include "base/peer/relay_session.h"
#include "proto/data_transfer.pb.h"
#include "proto/relay.pb.h"

#include <cstdint>
#include <memory>

namespace base {
class TaskRunner;
} // namespace base

namespace host {

class ClipboardSessionProxy;
class DesktopSessionProxy;

// A desktop viewer's second relay connection, for clipboard contents (formats and files) and
// dragged files: opened by this object itself as a relay session of its own, owned by the
// viewer's desktop session. Each viewer's events carry its transfer id, so that what the agents
// answer reaches only the viewer that asked.
//
// Lives on the service's thread.
class ClientSessionDataTransfer final : public base::RelaySession
{
public:
    // The relay session's states, under this session's names.
    enum class State : int32_t
    {
        CREATED = 0,
        CONNECTED = 1,
        STOPPED = 2
    };

    ClientSessionDataTransfer(
        std::shared_ptr<base::TaskRunner> task_runner,
        base::local_shared_ptr<DesktopSessionProxy> desktop_session_proxy,
        base::local_shared_ptr<ClipboardSessionProxy> clipboard_session_proxy);
    ~ClientSessionDataTransfer() final;

    // From the agents, for this viewer or (clipboard events with id 0) for every viewer.
    void sendDragEvent(const proto::DragEvent& event);
    void sendClipboardEvent(const proto::ClipboardEvent& event);
    void sendTextClipboardEvent(const proto::TextOnlyClipboardEvent& event);

    void sendMessage(const proto::data_transfer::HostToClient& message);

    State state() const { return static_cast<State>(base::RelaySession::state()); }
    // 0 until the relay has accepted the connection.
    uint32_t transferId() const { return transfer_id_; }

    // base::NetworkChannel::Listener.
    void onMessageReceived(const base::ByteArray& buffer) final;

    // base::PeerManager::Delegate: the reports of the attempt are not for anyone.
    void onConnectionState(const proto::ServerConnectionState&) final {}

private:
    // base::RelaySession.
    void onSessionStarted() final;

    proto::data_transfer::HostToClient outgoing_message_;
    proto::data_transfer::ClientToHost incoming_message_;
    base::local_shared_ptr<DesktopSessionProxy> desktop_session_proxy_;
    base::local_shared_ptr<ClipboardSessionProxy> clipboard_session_proxy_;
    uint32_t transfer_id_ = 0;

    ClientSessionDataTransfer(const ClientSessionDataTransfer&) = delete;
    ClientSessionDataTransfer& operator=(const ClientSessionDataTransfer&) = delete;
};

} // namespace host

#endif // HOST_CLIENT_SESSION_DATA_TRANSFER_H
