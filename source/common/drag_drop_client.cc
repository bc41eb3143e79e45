/*
 * Carries drag events both ways between the owner and a platform client that runs the drag on its
 * own thread. Going in, an event is sorted by its kind, and a drag action again by its type, to a
 * handler of the derived class. Going out, an event reaches the delegate directly on the owner's
 * thread, or through a posted task from another one.
 */
#include "common/drag_drop_client.h"

#include "base/logging.h"
#include "base/task_runner.h"
#include "common/drag_drop_client_win.h"

namespace common {

// static
std::unique_ptr<DragDropClient> DragDropClient::create(
    Delegate* delegate, std::shared_ptr<base::TaskRunner> caller_task_runner)
{
    auto thread = std::make_unique<base::Thread>(caller_task_runner);
    thread->setComMode(base::Thread::COM_MODE_OLE);
    std::shared_ptr<base::TaskRunner> ui_task_runner;
    try
    {
        // When this throws, the runner stays null and the handler resets the thread, so a client
        // is still returned, with null for both.
        ui_task_runner = thread->startWithType(base::MessageLoop::TYPE_WIN);
    }
    catch (const std::system_error& error)
    {
        LOG(ERROR) << "The drag thread did not start: " << error.what();
        thread.reset();
    }
    return std::make_unique<DragDropClientWin>(delegate, std::move(caller_task_runner),
                                               std::move(thread), std::move(ui_task_runner));
}

DragDropClient::DragDropClient(Delegate* delegate,
                               std::shared_ptr<base::TaskRunner> caller_task_runner)
    : delegate_(delegate), caller_task_runner_(std::move(caller_task_runner))
{
    LOG(INFO) << "Ctor";
}

DragDropClient::~DragDropClient()
{
    // |alive_| is read by the posted events on this thread, unguarded.
    DCHECK(caller_task_runner_->belongsToCurrentThread());
    *alive_ = false;
}

void DragDropClient::injectDragEvent(const proto::DragEvent& event)
{
    DCHECK(caller_task_runner_->belongsToCurrentThread());
    switch (event.event_case())
    {
        case proto::DragEvent::kDragAction:
        {
            const proto::DragAction& action = event.drag_action();
            switch (action.action())
            {
                case proto::DRAG_ACTION_START:
                    onDragStart(event.id(), action);
                    break;
                case proto::DRAG_ACTION_END:
                    onDragEnd(event.id(), action);
                    break;
                case proto::DRAG_ACTION_DROP:
                    onDrop(event.id(), action);
                    break;
                case proto::DRAG_ACTION_OVER:
                    onDragOver(event.id(), action);
                    break;
                // An unspecified action ends here without a log line, unlike an event of the wrong
                // kind.
                default:
                    break;
            }
            break;
        }
        case proto::DragEvent::kFormatDataResponse:
            onFormatDataResponse(event.id(), event.format_data_response());
            break;
        case proto::DragEvent::kFileContentsResponse:
            onFileContentsResponse(event.id(), event.file_contents_response());
            break;
        default:
            LOG(WARNING) << "Wrong message type";
            break;
    }
}

void DragDropClient::setScreenOffset(const base::Point& offset)
{
    // Guards both coordinates together, so a read from another thread cannot pair an old x with a
    // new y.
    std::scoped_lock lock(screen_offset_lock_);
    screen_offset_ = offset;
}

base::Point DragDropClient::screenOffset() const
{
    std::scoped_lock lock(screen_offset_lock_);
    return screen_offset_;
}

void DragDropClient::sendDragEvent(const proto::DragEvent& event)
{
    if (caller_task_runner_->belongsToCurrentThread())
    {
        if (delegate_)
            delegate_->onDragEvent(event);
        return;
    }
    // The task holds its own share of the flag, which can so outlive the client, and touches
    // |this| only after the check. Destruction runs on the same thread, so it cannot fall between
    // the check and the call.
    caller_task_runner_->postTask([this, alive = alive_, event]() {
        if (*alive)
            sendDragEvent(event);
    });
}

} // namespace common
