#ifndef HOST_CLIENT_SESSION_H
#define HOST_CLIENT_SESSION_H

#include "base/net/network_channel.h"
#include "base/threading/thread_checker.h"
#include "proto/relay.pb.h"

#include <cstdint>
#include <memory>
#include <string>

namespace google::protobuf {
class MessageLite;
} // namespace google::protobuf

namespace base {
class TaskRunner;
} // namespace base

namespace host {

// One remote viewer on one relay connection that a peer has connected and registered. The
// owner (the user session of the login session) creates the kind of session the offer asks for,
// starts it, stops it and deletes finished ones. The session listens to its channel from start
// to stop; a lost connection stops the session as the owner's stop would, so the owner hears of
// it through onClientSessionFinished.
//
// Lives on the service's thread, the one of its channel.
class ClientSession : public base::NetworkChannel::Listener
{
public:
    enum class State : int32_t
    {
        CREATED = 0,
        STARTED = 1,
        FINISHED = 2
    };

    // What the owner hears from its sessions.
    class Delegate
    {
    public:
        virtual ~Delegate() = default;

        // A desktop session applied a new viewer configuration.
        virtual void onClientSessionConfigured() = 0;
        // Some session was stopped: the owner looks for sessions in state FINISHED.
        virtual void onClientSessionFinished() = 0;
        // The viewer of session |id| started or stopped recording.
        virtual void onClientSessionVideoRecording(const std::string& id, bool started) = 0;
        // The viewer of session |id| asked for a file-transfer connection opened with |offer|.
        virtual void onClientSessionFileManager(const std::string& id,
                                                const proto::ConnectionOffer& offer) = 0;
    };

    // The session for |session_type| on |channel|, or null (logged) for a missing channel or a
    // type that is not served. |id| is the connection id in its text form, |request_data| the
    // opaque field of the offer's request, |peer_name| the viewer's display name.
    static std::unique_ptr<ClientSession> create(proto::SessionType session_type,
                                                 const std::string& id,
                                                 const std::string& request_data,
                                                 const std::string& peer_name,
                                                 std::shared_ptr<base::NetworkChannel> channel,
                                                 std::shared_ptr<base::TaskRunner> task_runner);

    ~ClientSession() override;

    // The login session the owner serves; set before start() and whenever it changes.
    void setSessionId(uint32_t session_id) { session_id_ = session_id; }

    // Called once by the owner right after storing the session.
    void start(Delegate* delegate);
    // Closes the connection and tells the owner, last of all, that the session has finished.
    void stop();

    const std::string& id() const { return id_; }
    proto::SessionType sessionType() const { return session_type_; }
    State state() const { return state_; }
    const std::string& peerName() const { return peer_name_; }
    uint32_t sessionId() const { return session_id_; }

    // base::NetworkChannel::Listener.
    void onConnected() override {}
    void onConnecting() override {}
    void onDisconnected(base::NetworkChannel::ErrorCode error_code) final;

protected:
    ClientSession(proto::SessionType session_type, const std::string& id,
                  const std::string& request_data, const std::string& peer_name,
                  std::shared_ptr<base::NetworkChannel> channel);

    virtual void onStarted() = 0;
    // After the channel has been closed.
    virtual void onStopped() = 0;

    // Sends |message| to the viewer.
    void sendMessage(const google::protobuf::MessageLite& message);

    const std::string& requestData() const { return request_data_; }
    base::NetworkChannel* channel() const { return channel_.get(); }
    Delegate* delegate() const { return delegate_; }

    // Checks that calls come on the service's thread; the sessions built on this class
    // check theirs with it too.
    [[no_unique_address]] base::ThreadChecker thread_checker_;

private:
    Delegate* delegate_ = nullptr;
    State state_ = State::CREATED;
    const std::string id_;
    const std::string request_data_;
    const std::string peer_name_;
    const proto::SessionType session_type_;
    uint32_t session_id_ = 0xFFFFFFFF;
    std::shared_ptr<base::NetworkChannel> channel_;

    ClientSession(const ClientSession&) = delete;
    ClientSession& operator=(const ClientSession&) = delete;
};

} // namespace host

#endif // HOST_CLIENT_SESSION_H
