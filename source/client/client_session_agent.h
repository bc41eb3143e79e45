#ifndef CLIENT_CLIENT_SESSION_AGENT_H
#define CLIENT_CLIENT_SESSION_AGENT_H

#include "base/ipc/ipc_channel.h"
#include "base/threading/thread_checker.h"
#include "proto/client_ui.pb.h"

#include <memory>
#include <string>

namespace base {
class TaskRunner;
} // namespace base

namespace client {

class ClientDesktopManager;
class ClientFileManager;

// The hub of the client process: holds the pipe to the desktop application, creates and destroys
// the viewer sessions it orders (one desktop manager, one file manager), hands each window
// message to its session, and quits the main loop when the pipe ends.
//
// Lives on the main thread, whose loop must be a TYPE_ASIO loop. It keeps the process's one
// incoming and one outgoing pipe message; the sessions fill and send the outgoing one, so it
// outlives them.
class ClientSessionAgent final : public base::IpcChannel::Listener
{
public:
    // Raises the process's priority (a failure is logged, work goes on).
    explicit ClientSessionAgent(std::shared_ptr<base::TaskRunner> task_runner);
    // Destroys the sessions (which report connections still open as ended), then the pipe.
    ~ClientSessionAgent() final;

    // Connects to the application's pipe "orvinta.<channel_id>" and starts reading. False when
    // the pipe cannot be opened (logged): nothing is started then.
    bool start(const std::wstring& channel_id);
    // Ends every session as the application's order to destroy them all does: each open
    // connection reports its end, a recording is finished, the statistics go to the application.
    // The pipe stays open until the agent is destroyed.
    void stop();

    // base::IpcChannel::Listener.
    void onIpcDisconnected() final;
    void onIpcMessageReceived(const base::ByteArray& buffer) final;

private:
    void onSessionControl(const proto::internal::ClientSessionControl& control);
    void createFileManager();
    void destroyAllSessions();

    std::shared_ptr<base::TaskRunner> task_runner_;
    std::unique_ptr<base::IpcChannel> ipc_channel_;
    std::unique_ptr<ClientDesktopManager> desktop_manager_;
    std::unique_ptr<ClientFileManager> file_manager_;
    std::unique_ptr<proto::internal::AppToClientSession> incoming_message_;
    std::unique_ptr<proto::internal::ClientSessionToApp> outgoing_message_;

    [[no_unique_address]] base::ThreadChecker thread_checker_;

    ClientSessionAgent(const ClientSessionAgent&) = delete;
    ClientSessionAgent& operator=(const ClientSessionAgent&) = delete;
};

} // namespace client

#endif // CLIENT_CLIENT_SESSION_AGENT_H
