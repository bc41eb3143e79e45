#ifndef HOST_FILE_AGENT_H
#define HOST_FILE_AGENT_H

#include "base/ipc/ipc_channel.h"
#include "base/threading/thread_checker.h"
#include "common/file_worker.h"

#include <cstdint>
#include <map>
#include <memory>
#include <string>

namespace base {
class TaskRunner;
} // namespace base

namespace host {

// The session user's end of the file pipe (the clipboard agent's program in its file mode): runs
// the file requests the service passes on, with this process's identity, each client on a file
// worker of its own, and sends each reply back as soon as it is made, with the client's upload
// under way. A client's worker goes when the service says the client ended (an unfinished
// upload's file is deleted then), and all of them when the pipe ends, which also ends the loop.
// The files of uploads an earlier agent left behind (it was killed) are deleted when the service
// asks, with this process's identity too.
//
// Lives on the thread of its task runner, which must run a TYPE_ASIO loop.
class FileAgent final : public base::IpcChannel::Listener
{
public:
    // Clients served at once; the service never has more file managers connected to a session,
    // and a service that asks for more gets the request refused.
    static constexpr size_t kMaxClients = 64;

    explicit FileAgent(std::shared_ptr<base::TaskRunner> task_runner);
    ~FileAgent() final;

    // Connects to the service's pipe |channel_id| and starts reading; false (logged) when the
    // pipe cannot be reached.
    bool connect(const std::wstring& channel_id);

    // base::IpcChannel::Listener.
    void onIpcDisconnected() final;
    void onIpcMessageReceived(const base::ByteArray& buffer) final;

private:
    std::shared_ptr<base::TaskRunner> task_runner_;
    std::unique_ptr<base::IpcChannel> channel_;
    std::map<uint32_t, std::shared_ptr<common::FileWorker::Impl>> workers_;

    [[no_unique_address]] base::ThreadChecker thread_checker_;

    FileAgent(const FileAgent&) = delete;
    FileAgent& operator=(const FileAgent&) = delete;
};

} // namespace host

#endif // HOST_FILE_AGENT_H
