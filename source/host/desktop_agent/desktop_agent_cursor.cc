/*
 * Ties together two separate cursor paths that share only the main thread. Viewers' pointers
 * arrive through a manager that start() creates over the pipe and main task runners and stop()
 * hands to the pipe thread for deletion. The desktop's own pointer positions go out through the
 * sender, and do not depend on that manager.
 */
#include "host/desktop_agent/desktop_agent_cursor.h"

#include "base/desktop/desktop_backend.h"
#include "base/desktop/point.h"
#include "base/logging.h"
#include "base/task_runner.h"
#include "host/desktop_agent/client_cursor_manager.h"
#include "host/desktop_agent/desktop_agent_sender.h"
#include "proto/host_agent.pb.h"

namespace host {

DesktopAgentCursor::DesktopAgentCursor(std::shared_ptr<base::TaskRunner> main_task_runner,
                                       std::shared_ptr<base::TaskRunner> pipe_task_runner,
                                       const DesktopAgentSender* sender)
    : main_task_runner_(std::move(main_task_runner)),
      pipe_task_runner_(std::move(pipe_task_runner)),
      sender_(sender)
{}

DesktopAgentCursor::~DesktopAgentCursor() = default;

void DesktopAgentCursor::start(std::u16string_view channel_id, const base::DesktopBackend& backend)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // The cursor pipe is served whatever the desktop: a viewer's link stays whole where its
    // cursor window cannot be shown.
    cursor_manager_ = std::make_unique<ClientCursorManager>(pipe_task_runner_, main_task_runner_);
    cursor_manager_->start(channel_id);
    if (!backend.supports(base::DesktopFacility::REMOTE_CURSOR_OVERLAY))
        LOG(INFO) << backend.unsupported(base::DesktopFacility::REMOTE_CURSOR_OVERLAY);
}

void DesktopAgentCursor::stop()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // Ownership leaves this object here, but destruction waits for its turn on the pipe thread, so
    // the manager can outlive this call.
    pipe_task_runner_->deleteSoon(std::move(cursor_manager_));
}

void DesktopAgentCursor::setSendPosition(bool send)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    send_position_ = send;
}

void DesktopAgentCursor::onCursorPositionChanged(const base::Point& position)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // The flag starts false, so positions are dropped, not queued, until setSendPosition(true).
    if (!send_position_)
        return;

    // |position| is captured by reference, so the message has to be filled before this method
    // returns.
    sender_->send([&position](proto::internal::DesktopToService* message) {
        message->mutable_cursor_position()->set_x(position.x());
        message->mutable_cursor_position()->set_y(position.y());
    });
}

} // namespace host
