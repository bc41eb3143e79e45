#ifndef CLIENT_CLIENT_H
#define CLIENT_CLIENT_H

#include "base/net/network_channel.h"
#include "base/peer/peer_manager.h"
#include "base/threading/thread_checker.h"
#include "proto/client_ui.pb.h"
#include "proto/relay.pb.h"

#include <chrono>
#include <cstdint>
#include <memory>

namespace google::protobuf {
class MessageLite;
} // namespace google::protobuf

namespace base {
class IpcChannelProxy;
class TaskRunner;
} // namespace base

namespace client {

// One viewer session's relay connection and its reports to the desktop application: the base of
// the desktop-manager, file-manager and data-transfer sessions. It turns the session's offer into
// a registered connection, takes the channel over when the relay accepts, tells the application
// every state of the connection, and keeps the times and byte counts of the session's figures.
//
// Lives on the main thread, whose TYPE_ASIO loop runs the relay connection and the pipe to the
// application; every call and callback happens there. The outgoing message belongs to the session
// agent and must outlive the session.
class Client : public base::NetworkChannel::Listener, public base::PeerManager::Delegate
{
public:
    enum class State : int32_t
    {
        NOT_STARTED = 0,
        STARTED = 1, // the relay accepted the connection
        STOPPED = 2
    };

    // Stops the session first when it has not been stopped, so that a connection still open is
    // reported as ended.
    ~Client() override;

    // Connects with a copy of |offer|; an attempt still connecting is replaced. A session that the
    // relay has accepted, or that was stopped, refuses (logged).
    void start(const proto::ConnectionOffer& offer);

    // Ends the connection: an open connection is disconnected and reported as ended with SUCCESS;
    // a connection still being made is abandoned without a report. The byte counters keep the
    // values of this moment. Any state; a second call only logs.
    void stop();

    // An order of the application for this session: its WindowTo... message.
    virtual void processIpcMsg(const google::protobuf::MessageLite& message) = 0;

    // Adds the session's figures to |statistics|; called after stop().
    virtual void collectStatistics(proto::internal::SessionStatistics* statistics) = 0;

    State state() const { return state_; }
    proto::SessionType sessionType() const { return session_type_; }
    // The session's own copy of its offer; empty before start().
    const proto::ConnectionOffer& offer() const { return offer_; }

protected:
    Client(proto::SessionType session_type, std::shared_ptr<base::TaskRunner> task_runner,
           std::shared_ptr<base::IpcChannelProxy> ipc_channel_proxy,
           proto::internal::ClientSessionToApp* outgoing_message);

    // The relay accepted and the channel is the session's. Starting its reader and writer
    // (resume()) is the subclass's step.
    virtual void onSessionStarted() = 0;

    // Sends |message| to the host; dropped (logged) while the session holds no channel.
    void sendMessage(const google::protobuf::MessageLite& message);

    // Sends |message| to the application. The sessions fill the shared outgoing message and pass
    // it here at once.
    void sendIpcMessage(const proto::internal::ClientSessionToApp& message);

    proto::internal::ClientSessionToApp* outgoingMessage() const { return outgoing_message_; }
    const std::shared_ptr<base::TaskRunner>& taskRunner() const { return task_runner_; }
    const std::shared_ptr<base::IpcChannelProxy>& ipcChannelProxy() const
    {
        return ipc_channel_proxy_;
    }
    const std::shared_ptr<base::NetworkChannel>& channel() const { return channel_; }

    using TimePoint = std::chrono::steady_clock::time_point;
    // When the relay accepted; unset (zero) before.
    TimePoint startTime() const { return start_time_; }
    // When the connection ended or the session stopped, whichever came first; zero before.
    TimePoint stopTime() const { return stop_time_; }
    // The channel's counters as stop() found them; zero before.
    uint64_t bytesSent() const { return bytes_sent_; }
    uint64_t bytesReceived() const { return bytes_received_; }

    // base::NetworkChannel::Listener. onMessageReceived is the subclass's.
    void onConnected() override {}
    void onConnecting() override {}
    void onDisconnected(base::NetworkChannel::ErrorCode error_code) override;

    // base::PeerManager::Delegate.
    void onConnectionState(const proto::ServerConnectionState& state) override;
    void onServerResponse(std::shared_ptr<base::NetworkChannel> channel,
                          const proto::ConnectionOffer& offer,
                          const proto::Response& response) override;

    // Checks that calls come on the main thread; the sessions built on this class check theirs
    // with it too.
    [[no_unique_address]] base::ThreadChecker thread_checker_;

private:
    proto::ConnectionOffer offer_;
    const proto::SessionType session_type_;
    State state_ = State::NOT_STARTED;
    TimePoint start_time_{};
    TimePoint stop_time_{};
    uint64_t bytes_sent_ = 0;
    uint64_t bytes_received_ = 0;

    std::shared_ptr<base::TaskRunner> task_runner_;
    std::shared_ptr<base::IpcChannelProxy> ipc_channel_proxy_;
    proto::internal::ClientSessionToApp* const outgoing_message_;

    std::unique_ptr<base::PeerManager> peer_manager_;
    std::shared_ptr<base::NetworkChannel> channel_;

    Client(const Client&) = delete;
    Client& operator=(const Client&) = delete;
};

} // namespace client

#endif // CLIENT_CLIENT_H
