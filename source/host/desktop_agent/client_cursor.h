#ifndef HOST_CLIENT_CURSOR_H
#define HOST_CLIENT_CURSOR_H

#include "base/ipc/ipc_channel.h"
#include "base/threading/thread_checker.h"
#include "proto/host_agent.pb.h"

#include <memory>

namespace base {
class TaskRunner;
} // namespace base

namespace host {

class ClientCursorImpl;

// One service link of the cursor pipe: reads the service's messages for one desktop viewer and
// drives that viewer's cursor window. Lives on the pipe thread.
class ClientCursor final : public base::IpcChannel::Listener
{
public:
    class Delegate
    {
    public:
        virtual void onClientCursorFinished() = 0;

    protected:
        virtual ~Delegate() = default;
    };

    ClientCursor(std::unique_ptr<base::IpcChannel> channel,
                 std::shared_ptr<base::TaskRunner> ui_task_runner, Delegate* delegate);
    ~ClientCursor() final;

    bool isFinished() const { return finished_; }

protected:
    // base::IpcChannel::Listener implementation.
    void onIpcDisconnected() final;
    void onIpcMessageReceived(const base::ByteArray& buffer) final;

private:
    Delegate* delegate_;
    proto::internal::ClientToDesktopUi incoming_message_;
    std::unique_ptr<base::IpcChannel> channel_;
    std::shared_ptr<ClientCursorImpl> impl_;
    bool finished_ = false;

    [[no_unique_address]] base::ThreadChecker thread_checker_;

    ClientCursor(const ClientCursor&) = delete;
    ClientCursor& operator=(const ClientCursor&) = delete;
};

} // namespace host

#endif // HOST_CLIENT_CURSOR_H
