#include "host/desktop_agent/client_cursor_manager.h"

#include "base/logging.h"
#include "base/strings/unicode.h"
#include "base/task_runner.h"

#include <algorithm>

namespace host {

namespace {

const wchar_t kCursorChannelPrefix[] = L"ipc_channel_client_cursor_";

} // namespace

ClientCursorManager::ClientCursorManager(std::shared_ptr<base::TaskRunner> io_task_runner,
                                         std::shared_ptr<base::TaskRunner> ui_task_runner)
    : io_task_runner_(std::move(io_task_runner)), ui_task_runner_(std::move(ui_task_runner))
{
    LOG(INFO) << "Ctor";
}

ClientCursorManager::~ClientCursorManager()
{
    LOG(INFO) << "Dtor";
    io_task_runner_->deleteSoon(std::move(server_));
    cursors_.clear();
    io_task_runner_.reset();
    ui_task_runner_.reset();
}

void ClientCursorManager::start(std::u16string_view channel_id)
{
    if (!io_task_runner_->belongsToCurrentThread())
    {
        // The view may not outlive this call: the task carries its own copy.
        io_task_runner_->postTask([this, id = std::u16string(channel_id)]() { start(id); });
        return;
    }

    LOG(INFO) << "Starting IPC server";

    // Only the service connects. The agent runs as the session's user and the service as root (in
    // process mode both as the host's user): root is let in besides the agent's own user, and
    // every other user is refused.
    server_ = std::make_unique<base::IpcServer>();
    server_->setPeerUid(0);
    const std::wstring channel_name =
        kCursorChannelPrefix + base::wideFromUtf8(base::utf8FromUtf16(channel_id));
    if (!server_->start(channel_name, this))
        LOG(INFO) << "Failed to start IPC server";
}

void ClientCursorManager::onNewConnection(std::unique_ptr<base::IpcChannel> channel)
{
    DCHECK(io_task_runner_->belongsToCurrentThread());
    LOG(INFO) << "New channel connection";
    if (!channel)
    {
        LOG(INFO) << "Channel is null";
        return;
    }
    cursors_.emplace_back(std::make_unique<ClientCursor>(std::move(channel), ui_task_runner_, this));
}

void ClientCursorManager::onErrorOccurred()
{
    // A server error changes nothing.
}

void ClientCursorManager::onClientCursorFinished()
{
    DCHECK(io_task_runner_->belongsToCurrentThread());
    // A finished cursor is still inside its channel's disconnect notification: it is taken out
    // of the list now and deleted once that call has returned.
    auto finished = std::stable_partition(
        cursors_.begin(), cursors_.end(),
        [](const std::unique_ptr<ClientCursor>& cursor) { return !cursor->isFinished(); });
    for (auto it = finished; it != cursors_.end(); ++it)
        io_task_runner_->deleteSoon(std::move(*it));
    cursors_.erase(finished, cursors_.end());
}

} // namespace host
