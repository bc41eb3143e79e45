#ifndef BASE_PEER_RELAY_SESSION_H
#define BASE_PEER_RELAY_SESSION_H

#include "base/net/network_channel.h"
#include "base/peer/peer_manager.h"
#include "base/threading/thread_checker.h"
#include "proto/relay.pb.h"

#include <chrono>
#include <cstdint>
#include <memory>

namespace google::protobuf {
class MessageLite;
} // namespace google::protobuf

namespace base {

class TaskRunner;

// One session's own relay connection, from its offer to its end: the session connects through a
// peer manager of its own, takes the channel over when the relay accepts, keeps the times and
// byte counts of the connection, and closes it. The viewer's sessions and the host's
// data-transfer session are built on it and add what they do with the messages and the reports.
//
// Lives on the thread of its task runner, which runs a TYPE_ASIO loop; every call and callback
// happens there. Safe to stop from inside onServerResponse and from its own hooks.
class RelaySession : public NetworkChannel::Listener, public PeerManager::Delegate
{
public:
    enum class State : int32_t
    {
        NOT_STARTED = 0, // also while the relay's answer is awaited
        STARTED = 1,     // the relay accepted the connection
        STOPPED = 2
    };

    // Stops the session when it has not been stopped and detaches from the channel. The hooks of
    // the subclass are not called from here: a subclass that reports the end of the connection
    // (onSessionEnded) stops the session in its own destructor.
    ~RelaySession() override;

    // Connects with a copy of |offer|; an attempt still waiting for the relay is replaced. A
    // session that the relay has accepted, or that was stopped, refuses (logged).
    void start(const proto::ConnectionOffer& offer);

    // Ends the connection: an open connection is disconnected and ends through onDisconnected
    // with SUCCESS; a connection still being made is abandoned without a report. The byte
    // counters keep the values of this moment. Any state; a second call only logs.
    void stop();

    State state() const { return state_; }
    // The session's own copy of its offer; empty before start().
    const proto::ConnectionOffer& offer() const { return offer_; }

protected:
    explicit RelaySession(std::shared_ptr<TaskRunner> task_runner);

    // The relay accepted and the channel is the session's, with the session as its listener.
    // Starting its reader and writer (channel()->resume()) is the subclass's step.
    virtual void onSessionStarted() = 0;

    // The accepted connection ended (the other side, the network, or stop()), after the end was
    // logged. |report| is the end as the desktop application hears of it: the connection id,
    // DISCONNECTED, the channel's code as the network error and its end reason.
    virtual void onSessionEnded(const proto::ServerConnectionState& report);

    // Sends |message| on the connection; dropped (logged) while the session holds no channel.
    void sendMessage(const google::protobuf::MessageLite& message);

    const std::shared_ptr<TaskRunner>& taskRunner() const { return task_runner_; }
    const std::shared_ptr<NetworkChannel>& channel() const { return channel_; }

    using TimePoint = std::chrono::steady_clock::time_point;
    // When the relay accepted; unset (zero) before.
    TimePoint startTime() const { return start_time_; }
    // When the connection ended or the session stopped, whichever came first; zero before.
    TimePoint stopTime() const { return stop_time_; }
    // The channel's counters as stop() found them; zero before.
    uint64_t bytesSent() const { return bytes_sent_; }
    uint64_t bytesReceived() const { return bytes_received_; }

    // NetworkChannel::Listener. onMessageReceived is the subclass's.
    void onConnected() override {}
    void onConnecting() override {}
    void onDisconnected(NetworkChannel::ErrorCode error_code) final;

    // PeerManager::Delegate. onConnectionState is the subclass's.
    void onServerResponse(std::shared_ptr<NetworkChannel> channel,
                          const proto::ConnectionOffer& offer,
                          const proto::Response& response) final;

    // Checks that calls come on the session's thread; the subclasses check theirs with it too.
    [[no_unique_address]] ThreadChecker thread_checker_;

private:
    std::shared_ptr<TaskRunner> task_runner_;
    proto::ConnectionOffer offer_;
    State state_ = State::NOT_STARTED;
    TimePoint start_time_{};
    TimePoint stop_time_{};
    uint64_t bytes_sent_ = 0;
    uint64_t bytes_received_ = 0;

    std::unique_ptr<PeerManager> peer_manager_;
    std::shared_ptr<NetworkChannel> channel_;

    RelaySession(const RelaySession&) = delete;
    RelaySession& operator=(const RelaySession&) = delete;
};

} // namespace base

#endif // BASE_PEER_RELAY_SESSION_H
