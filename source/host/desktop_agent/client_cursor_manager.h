#ifndef HOST_CLIENT_CURSOR_MANAGER_H
#define HOST_CLIENT_CURSOR_MANAGER_H

#include "base/ipc/ipc_server.h"
#include "host/desktop_agent/client_cursor.h"

#include <memory>
#include <string>
#include <string_view>
#include <vector>

namespace base {
class TaskRunner;
} // namespace base

namespace host {

// Serves the cursor pipe, to which the host service connects once per desktop viewer, and keeps
// one cursor per connection. The server and the cursors live on the I/O thread, the windows on
// the UI thread.
class ClientCursorManager final
    : public base::IpcServer::Delegate
    , public ClientCursor::Delegate
{
public:
    ClientCursorManager(std::shared_ptr<base::TaskRunner> io_task_runner,
                        std::shared_ptr<base::TaskRunner> ui_task_runner);
    // Call on the I/O thread, or after that thread has ended.
    ~ClientCursorManager() final;

    // |channel_id| is the agent's own channel id. Any thread.
    void start(std::u16string_view channel_id);

    // base::IpcServer::Delegate implementation.
    void onNewConnection(std::unique_ptr<base::IpcChannel> channel) final;
    void onErrorOccurred() final;

    // ClientCursor::Delegate implementation.
    void onClientCursorFinished() final;

    // For tests: the number of live cursors. I/O thread.
    size_t cursorCount() const { return cursors_.size(); }

private:
    std::shared_ptr<base::TaskRunner> io_task_runner_;
    std::shared_ptr<base::TaskRunner> ui_task_runner_;
    std::unique_ptr<base::IpcServer> server_;
    std::vector<std::unique_ptr<ClientCursor>> cursors_;

    ClientCursorManager(const ClientCursorManager&) = delete;
    ClientCursorManager& operator=(const ClientCursorManager&) = delete;
};

} // namespace host

#endif // HOST_CLIENT_CURSOR_MANAGER_H
