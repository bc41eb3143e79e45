#ifndef BASE_PEER_PEER_MANAGER_H
#define BASE_PEER_PEER_MANAGER_H

#include "base/peer/peer.h"
#include "base/threading/thread_checker.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace base {

class TaskRunner;

// Turns connection offers into peers and passes their reports and the relay's answers on to its
// delegate. Owns its peers and deletes finished ones later on its thread. Lives on the thread of
// its task runner, which must run a TYPE_ASIO loop.
class PeerManager final : public Peer::Delegate
{
public:
    // Same calls as Peer::Delegate. The manager may be destroyed from inside onServerResponse
    // and from inside a CONNECTION_STATE_DISCONNECTED report.
    using Delegate = Peer::Delegate;

    // The delegate must outlive the manager.
    PeerManager(std::shared_ptr<TaskRunner> task_runner, Delegate* delegate);
    // Destroys the remaining peers; their channels report nothing more.
    ~PeerManager() final;

    // Starts connecting for |offer|; everything after this arrives through the delegate.
    // |origin| names who handed the offer down (empty: the owner itself), so that the owner can
    // bound what one party keeps waiting for the relay.
    void addPeer(const proto::ConnectionOffer& offer, std::string origin = {});

    // Ends the attempt of the offer whose connection id is |connection_id| (as text) while it
    // still connects or waits for the relay's answer; nothing more is reported of it. False when
    // no such attempt is under way.
    bool cancelPeer(std::string_view connection_id);

    // Peers still connecting or waiting for the relay's answer; a peer leaves the count by the
    // time its last report reaches the delegate.
    size_t peerCount() const;
    size_t peerCount(std::string_view origin) const;

    // Peer::Delegate.
    void onConnectionState(const proto::ServerConnectionState& state) final;
    void onServerResponse(std::shared_ptr<NetworkChannel> channel,
                          const proto::ConnectionOffer& offer,
                          const proto::Response& response) final;

private:
    // Moves finished peers out of the list and deletes them on a later turn of the loop (the
    // peer that is reporting is among them and still running).
    void removeFinishedPeers();

    std::shared_ptr<TaskRunner> task_runner_;
    Delegate* delegate_;
    std::vector<std::unique_ptr<Peer>> peers_;

    [[no_unique_address]] ThreadChecker thread_checker_;

    PeerManager(const PeerManager&) = delete;
    PeerManager& operator=(const PeerManager&) = delete;
};

} // namespace base

#endif // BASE_PEER_PEER_MANAGER_H
