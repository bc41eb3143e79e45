/*
 * Keeps the list of connection attempts under way and forwards what they report to one delegate.
 * Both callbacks sweep finished peers out of the list before they call the delegate, so a count
 * read there is already current, and destroying the manager in a call made for a finished peer
 * does not delete that peer while its callback is still on the stack. The task runner deletes
 * swept peers on a later turn.
 */
#include "base/peer/peer_manager.h"

#include "base/logging.h"
#include "base/task_runner.h"

#include <algorithm>

namespace base {

PeerManager::PeerManager(std::shared_ptr<TaskRunner> task_runner, Delegate* delegate)
    : task_runner_(std::move(task_runner)), delegate_(delegate)
{
    LOG(INFO) << "Ctor";
}

PeerManager::~PeerManager()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    LOG(INFO) << "Dtor";
    delegate_ = nullptr;
    // Peers still listed are destroyed at once; those already given to deleteSoon() are no longer
    // owned here.
    peers_.clear();
    task_runner_.reset();
}

void PeerManager::addPeer(const proto::ConnectionOffer& offer, std::string origin)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    peers_.push_back(std::make_unique<Peer>(this, offer, std::move(origin)));
    // connect() may already report; the peer is in the list by then.
    peers_.back()->connect();
}

void PeerManager::onConnectionState(const proto::ServerConnectionState& state)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // A peer that has just finished is freed on a later turn, whichever way it finished.
    removeFinishedPeers();

    if (delegate_)
        delegate_->onConnectionState(state);
}

void PeerManager::onServerResponse(std::shared_ptr<NetworkChannel> channel,
                                   const proto::ConnectionOffer& offer,
                                   const proto::Response& response)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    removeFinishedPeers();

    if (delegate_)
        delegate_->onServerResponse(std::move(channel), offer, response);
}

bool PeerManager::cancelPeer(std::string_view connection_id)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    auto found = std::find_if(
        peers_.begin(), peers_.end(), [connection_id](const std::unique_ptr<Peer>& peer) {
            // Finished peers are passed over, and of several live peers with one id only the first
            // added is cancelled.
            return !peer->isFinished() && peer->connectionId() == connection_id;
        });
    if (found == peers_.end())
        return false;
    (*found)->cancel();
    // The caller may be inside a report of another peer: the cancelled one goes on a later turn.
    removeFinishedPeers();
    return true;
}

size_t PeerManager::peerCount() const
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    return peers_.size();
}

size_t PeerManager::peerCount(std::string_view origin) const
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // An empty origin matches the peers added without one, not all peers.
    return static_cast<size_t>(std::count_if(
        peers_.begin(), peers_.end(),
        [origin](const std::unique_ptr<Peer>& peer) { return peer->origin() == origin; }));
}

void PeerManager::removeFinishedPeers()
{
    // Unfinished peers keep their order at the front. The finished tail is moved from, element by
    // element, so erase() drops only null pointers.
    auto first_finished = std::stable_partition(
        peers_.begin(), peers_.end(),
        [](const std::unique_ptr<Peer>& peer) { return !peer->isFinished(); });

    for (auto it = first_finished; it != peers_.end(); ++it)
        task_runner_->deleteSoon(std::move(*it));
    peers_.erase(first_finished, peers_.end());
}

} // namespace base
