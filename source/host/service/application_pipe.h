#ifndef HOST_APPLICATION_PIPE_H
#define HOST_APPLICATION_PIPE_H

#include "base/ipc/ipc_channel.h"
#include "base/threading/thread_checker.h"
#include "proto/host_ui.pb.h"

#include <memory>
#include <string>

namespace base {
class TaskRunner;
} // namespace base

namespace host {

// The service's end of the pipe to the desktop application of one login session. The
// application's connection offers and control orders come in, checked and taken apart; the
// service's version, its viewers' connections and disconnections, the relay's connection states
// and the recording states go out. Messages meant for a pipe that is gone are dropped with a log
// line.
//
// Lives on the service's thread, in the user session. The delegate must outlive the pipe; it may
// close the pipe from inside any of its calls.
class ApplicationPipe final : public base::IpcChannel::Listener
{
public:
    class Delegate
    {
    public:
        // The application's end closed.
        virtual void onApplicationPipeClosed() = 0;
        // The application hands down an offer for a viewer that calls in.
        virtual void onApplicationOffer(const proto::ConnectionOffer& offer) = 0;
        // CODE_KILL: end the client session |id|.
        virtual void onKillOrder(const std::string& id) = 0;
        // CODE_PAUSE: pause the service, or resume it.
        virtual void onPauseOrder(bool paused) = 0;
        // CODE_LOCK_MOUSE, CODE_LOCK_KEYBOARD: lock or unlock the input of the viewer |id|.
        virtual void onLockOrder(const std::string& id, bool enable) = 0;

    protected:
        ~Delegate() = default;
    };

    // |channel| is connected and not yet reading (or null: no pipe); reading begins with open().
    ApplicationPipe(std::shared_ptr<base::TaskRunner> task_runner,
                    std::unique_ptr<base::IpcChannel> channel, Delegate* delegate);
    ~ApplicationPipe() final;

    bool isOpen() const { return channel_ != nullptr; }

    // Starts reading the pipe and tells the application the service's version.
    void open();
    // A new pipe (or none) takes the place of the former one, which goes at once; the new one
    // reads from open().
    void replace(std::unique_ptr<base::IpcChannel> channel);
    // Disconnects the pipe; it goes in a later task, as this may be called from inside its
    // callback.
    void close();

    void sendConnectEvent(const std::string& id);
    void sendDisconnectEvent(const std::string& id);
    void sendConnectionState(const proto::ServerConnectionState& state);
    void sendVideoRecordingState(const std::string& id, bool started);

    // base::IpcChannel::Listener.
    void onIpcDisconnected() final;
    void onIpcMessageReceived(const base::ByteArray& buffer) final;

private:
    void readServiceControl(const proto::internal::ServiceControl& control);
    void sendVersion();
    void sendOutgoingMessage();

    std::shared_ptr<base::TaskRunner> task_runner_;
    std::unique_ptr<base::IpcChannel> channel_;
    Delegate* delegate_;

    proto::internal::UiToService incoming_message_;
    proto::internal::ServiceToUi outgoing_message_;

    [[no_unique_address]] base::ThreadChecker thread_checker_;

    ApplicationPipe(const ApplicationPipe&) = delete;
    ApplicationPipe& operator=(const ApplicationPipe&) = delete;
};

} // namespace host

#endif // HOST_APPLICATION_PIPE_H
