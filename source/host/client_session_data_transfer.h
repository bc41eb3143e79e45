#ifndef HOST_CLIENT_SESSION_DATA_TRANSFER_H
#define HOST_CLIENT_SESSION_DATA_TRANSFER_H

#include "base/memory/local_shared_ptr.h"
#include "base/net/network_channel.h"
#include "base/peer/peer_manager.h"
#include "base/threading/thread_checker.h"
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
// dragged files: opened by this object itself through a peer manager of its own, owned by the
// viewer's desktop session. Each viewer's events carry its transfer id, so that what the agents
// answer reaches only the viewer that asked.
//
// Lives on the service's thread.
class ClientSessionDataTransfer final : public base::NetworkChannel::Listener,
                                        public base::PeerManager::Delegate
{
public:
    enum class State : int32_t
    {
        CREATED = 0,
        CONNECTED = 1,
        STOPPED = 2
    };

    ClientSessionDataTransfer(std::shared_ptr<base::TaskRunner> task_runner,
                              base::local_shared_ptr<DesktopSessionProxy> desktop_session_proxy,
                              base::local_shared_ptr<ClipboardSessionProxy> clipboard_session_proxy);
    ~ClientSessionDataTransfer() final;

    // Connects for |offer|; a second call before the relay has answered replaces the first.
    void start(const proto::ConnectionOffer& offer);
    void stop();

    // From the agents, for this viewer or (clipboard events with id 0) for every viewer.
    void sendDragEvent(const proto::DragEvent& event);
    void sendClipboardEvent(const proto::ClipboardEvent& event);
    void sendTextClipboardEvent(const proto::TextOnlyClipboardEvent& event);

    void sendMessage(const proto::data_transfer::HostToClient& message);

    State state() const { return state_; }
    // 0 until the relay has accepted the connection.
    uint32_t transferId() const { return transfer_id_; }

    // base::NetworkChannel::Listener.
    void onConnected() final {}
    void onConnecting() final {}
    void onDisconnected(base::NetworkChannel::ErrorCode error_code) final;
    void onMessageReceived(const base::ByteArray& buffer) final;

    // base::PeerManager::Delegate.
    void onConnectionState(const proto::ServerConnectionState&) final {}
    void onServerResponse(std::shared_ptr<base::NetworkChannel> channel,
                          const proto::ConnectionOffer& offer,
                          const proto::Response& response) final;

private:
    proto::data_transfer::HostToClient outgoing_message_;
    proto::data_transfer::ClientToHost incoming_message_;
    std::shared_ptr<base::TaskRunner> task_runner_;
    base::local_shared_ptr<DesktopSessionProxy> desktop_session_proxy_;
    base::local_shared_ptr<ClipboardSessionProxy> clipboard_session_proxy_;
    State state_ = State::CREATED;
    proto::ConnectionOffer offer_;
    uint32_t transfer_id_ = 0;
    std::unique_ptr<base::PeerManager> peer_manager_;
    std::shared_ptr<base::NetworkChannel> channel_;

    [[no_unique_address]] base::ThreadChecker thread_checker_;

    ClientSessionDataTransfer(const ClientSessionDataTransfer&) = delete;
    ClientSessionDataTransfer& operator=(const ClientSessionDataTransfer&) = delete;
};

} // namespace host

#endif // HOST_CLIENT_SESSION_DATA_TRANSFER_H
