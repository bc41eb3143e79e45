/*
 * Turns the messages of one IPC link into calls on a cursor implementation, which posts to the UI
 * task runner given here. Messages arrive through the listener callbacks and are dispatched by
 * case. A disconnect destroys the cursor, then tells the delegate.
 */
#include "host/desktop_agent/client_cursor.h"

#include "base/logging.h"
#include "host/desktop_agent/win/client_cursor_impl_win.h"

namespace host {

ClientCursor::ClientCursor(std::unique_ptr<base::IpcChannel> channel,
                           std::shared_ptr<base::TaskRunner> ui_task_runner, Delegate* delegate)
    : delegate_(delegate),
      channel_(std::move(channel)),
      impl_(std::make_shared<ClientCursorImplWin>(std::move(ui_task_runner)))
{
    LOG(INFO) << "Ctor";
    // Set before resume(), so that the first message already finds its receiver.
    channel_->setListener(this);
    channel_->resume();
}

ClientCursor::~ClientCursor()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // Detached first: no callback may reach this object once impl_ is gone.
    if (channel_)
        channel_->setListener(nullptr);
    impl_.reset();
    channel_.reset();
}

void ClientCursor::onIpcDisconnected()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    impl_->destroy();
    // Must precede the delegate call, since the manager drops just the cursors whose isFinished()
    // is true.
    finished_ = true;
    // Deletes this object.
    delegate_->onClientCursorFinished();
}

void ClientCursor::onIpcMessageReceived(const base::ByteArray& buffer)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // Unparsable bytes are dropped and the link stays open.
    if (!incoming_message_.ParseFromArray(buffer.data(), static_cast<int>(buffer.size())))
    {
        LOG(ERROR) << "Invalid message from client session";
        return;
    }

    switch (incoming_message_.message_case())
    {
        case proto::internal::ClientToDesktopUi::kClientInfo:
            impl_->createCursor(incoming_message_.client_info());
            break;
        // Later mouse positions are relative to this origin: 640,10 and a mouse at 100,50 give
        // 740,60.
        case proto::internal::ClientToDesktopUi::kCurrentScreen:
            impl_->setScreenOrigin(incoming_message_.current_screen());
            break;
        case proto::internal::ClientToDesktopUi::kMouseEvent:
            impl_->onMouseEvent(incoming_message_.mouse_event());
            break;
        case proto::internal::ClientToDesktopUi::kInputState:
            impl_->onInputStateEvent(incoming_message_.input_state());
            break;
        default:
            LOG(WARNING) << "Unknown message from client session";
            break;
    }
}

} // namespace host
