#ifndef CLIENT_TEST_RELAY_HOST_PEER_H
#define CLIENT_TEST_RELAY_HOST_PEER_H

#include "base/net/network_channel.h"
#include "base/peer/peer_manager.h"
#include "proto/relay.pb.h"

#include <memory>

namespace client::test {

// The host's side of one relay connection in the viewer's tests: registers as the host at the
// relay under the viewer's offer, keeps the channel the relay hands over and reads from it at once.
// What arrives on it is the subclass's (onMessageReceived).
//
// Used on the test's thread, which runs a TYPE_ASIO loop; connectAsHost runs that loop. The
// channel calls back only from that loop, so the subclass is destroyed while it does not run: the
// channel is detached and ended here, after the subclass's own members are gone. No thread
// check of its own: the peer manager it owns checks the thread of every call.
class RelayHostPeer : public base::PeerManager::Delegate, public base::NetworkChannel::Listener
{
public:
    ~RelayHostPeer() override;

    // True once the viewer's end of the connection has gone, or closeChannel() ended this one.
    bool isDisconnected() const { return disconnected_; }

    // base::PeerManager::Delegate.
    void onConnectionState(const proto::ServerConnectionState& state) final;
    void onServerResponse(std::shared_ptr<base::NetworkChannel> channel,
                          const proto::ConnectionOffer& offer,
                          const proto::Response& response) final;

    // base::NetworkChannel::Listener.
    void onConnected() final {}
    void onConnecting() final {}
    void onDisconnected(base::NetworkChannel::ErrorCode error_code) final;

protected:
    explicit RelayHostPeer(std::shared_ptr<base::TaskRunner> task_runner);

    // Registers |offer| with the host's role and waits until the relay has accepted it (true)
    // or refused it or did not answer in time (false).
    bool connectAsHost(proto::ConnectionOffer offer);

    // Sends |bytes| to the viewer; nothing without a channel.
    void sendToViewer(base::ByteArray bytes);

    // Detaches from the channel and ends it; later sends go nowhere.
    void closeChannel();

    const std::shared_ptr<base::TaskRunner>& taskRunner() const { return task_runner_; }

private:
    std::shared_ptr<base::TaskRunner> task_runner_;
    std::unique_ptr<base::PeerManager> peer_manager_;
    std::shared_ptr<base::NetworkChannel> channel_;
    bool refused_ = false;
    bool disconnected_ = false;

    RelayHostPeer(const RelayHostPeer&) = delete;
    RelayHostPeer& operator=(const RelayHostPeer&) = delete;
};

} // namespace client::test

#endif // CLIENT_TEST_RELAY_HOST_PEER_H
