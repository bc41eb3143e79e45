#ifndef BASE_PEER_PEER_H
#define BASE_PEER_PEER_H

#include "base/net/network_channel.h"
#include "base/threading/thread_checker.h"

#include <memory>
#include <string>

namespace base {

// Whether the relay took the registration: every status but ERR. The peer reports such an answer
// as RESPONSE_OK, and whoever takes the channel over with it uses it.
bool isAcceptedResponse(const proto::Response& response);

// Ends a channel that its new holder does not use (the relay refused it, or the holder has no
// session for it): closes it normally, so that the relay sees an orderly close rather than a cut
// connection, and lets it go. The channel has no listener any more.
void closeUnusedChannel(std::shared_ptr<NetworkChannel> channel);

// Follows one connection offer's channel through connecting, connected and the relay's first
// answer, reports each step as a proto::ServerConnectionState, and hands the channel with the
// answer to its delegate. Made and owned by PeerManager; lives on the channel's thread.
class Peer final : public NetworkChannel::Listener
{
public:
    // Called on the peer's thread. The delegate must outlive the peer.
    class Delegate
    {
    public:
        virtual ~Delegate() = default;
        virtual void onConnectionState(const proto::ServerConnectionState& state) = 0;
        // The delegate takes the channel over; it decides from |response| whether to use it.
        virtual void onServerResponse(std::shared_ptr<NetworkChannel> channel,
                                      const proto::ConnectionOffer& offer,
                                      const proto::Response& response) = 0;
    };

    // Creates the channel for |offer|; connect() starts it. |origin| names who handed the offer
    // down, for the manager's count.
    Peer(Delegate* delegate, const proto::ConnectionOffer& offer, std::string origin = {});
    // Detaches from a channel it still holds, so the channel never calls a dead peer.
    ~Peer() final;

    // Connects the channel with this peer as its listener.
    void connect();

    // The channel disconnected, the relay answered, or the answer was not understood.
    bool isFinished() const;

    const std::string& origin() const { return origin_; }
    // The offer's connection id as text.
    const std::string& connectionId() const { return connection_id_; }

    // Ends the attempt without a report: the channel closes and the delegate hears nothing more
    // of this peer. For an owner that no longer wants the connection.
    void cancel();

    // NetworkChannel::Listener.
    void onConnected() final;
    void onConnecting() final;
    void onDisconnected(NetworkChannel::ErrorCode error_code) final;
    void onMessageReceived(const ByteArray& buffer) final;

private:
    // |reason| goes with DISCONNECTED and RESPONSE_ERR: why, in words.
    void notifyState(proto::ConnectionState state, proto::NetError error,
                     const std::string& reason = {});

    Delegate* delegate_;
    std::shared_ptr<NetworkChannel> channel_;
    bool finished_ = false;
    // Kept so that reports after the hand-over still carry the id.
    const std::string connection_id_;
    const std::string origin_;

    [[no_unique_address]] ThreadChecker thread_checker_;

    Peer(const Peer&) = delete;
    Peer& operator=(const Peer&) = delete;
};

} // namespace base

#endif // BASE_PEER_PEER_H
