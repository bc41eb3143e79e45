/*
 * Keeps a clipboard session with the compositor open and forwards clipboard calls to it. A round
 * of event handling runs on the task runner and posts the next one; when the session ends, the
 * round drops it and a later round opens another. In between, the object lives on without a
 * session: offers return false, and type queries and reads return no value. All of this belongs to
 * one thread.
 */
#include "base/wayland/compositor_clipboard.h"

#include "base/logging.h"
#include "base/task_runner.h"

namespace base::wayland {

// static
std::unique_ptr<CompositorClipboard> CompositorClipboard::create(
    SessionFactory new_session, Delegate* delegate, std::shared_ptr<TaskRunner> task_runner)
{
    if (!new_session || !delegate || !task_runner)
    {
        LOG(ERROR) << "The compositor's clipboard needs sessions, a delegate and a loop";
        return nullptr;
    }
    std::unique_ptr<CompositorClipboard> clipboard(
        new CompositorClipboard(std::move(new_session), delegate, std::move(task_runner)));
    // A failure of this first session fails the creation, and no round has been posted yet. Later
    // failures are retried instead.
    clipboard->clipboard_ = clipboard->open();
    if (!clipboard->clipboard_)
        return nullptr;
    // The first round runs at once. If the session ends in it, the caller still gets an object,
    // which tries again later.
    clipboard->takeEvents();
    return clipboard;
}

CompositorClipboard::CompositorClipboard(SessionFactory new_session, Delegate* delegate,
                                         std::shared_ptr<TaskRunner> task_runner)
    : new_session_(std::move(new_session)),
      delegate_(delegate),
      task_runner_(std::move(task_runner)),
      alive_(std::make_shared<bool>(true))
{}

CompositorClipboard::~CompositorClipboard()
{
    // The flag is a plain bool without a lock, so destruction must happen on the thread that runs
    // the rounds. It is cleared before the session goes, so a round still queued does nothing.
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    *alive_ = false;
    clipboard_.reset();
}

std::unique_ptr<RemoteDesktopClipboard> CompositorClipboard::open()
{
    return RemoteDesktopClipboard::create(new_session_(), delegate_, task_runner_);
}

void CompositorClipboard::takeEvents()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    std::chrono::milliseconds next = kEventInterval;
    if (!clipboard_)
    {
        // What this side offered before the loss is not offered again: the desktop's selection
        // may be newer.
        clipboard_ = open();
        if (clipboard_)
            LOG(INFO) << "The desktop's clipboard is served again";
        else
            next = kReopenInterval;
    }
    if (clipboard_ && !clipboard_->processEvents())
    {
        // The reason has to be read before the session is reset below.
        if (clipboard_->closedByCompositor())
        {
            LOG(WARNING) << "The compositor closed the clipboard's session; a new one is asked for "
                         << "in " << kStopVerdictWait.count()
                         << " ms unless the sharing was stopped at the desktop";
            next = kStopVerdictWait;
        }
        else
        {
            LOG(WARNING) << "The clipboard's session ended with the compositor's connection; "
                         << "asking for a new one";
            next = kReopenInterval;
        }
        clipboard_.reset();
    }
    // Each round ends here, with or without a session, so one successor is pending at a time. The
    // closure holds the flag weakly and tests it before using the raw this pointer.
    task_runner_->postDelayedTask(
        [this, alive = std::weak_ptr<bool>(alive_)]() {
            if (std::shared_ptr<bool> living = alive.lock(); living && *living)
                takeEvents();
        },
        next);
}

bool CompositorClipboard::offer(std::vector<std::string> mime_types)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    return clipboard_ && clipboard_->offer(std::move(mime_types));
}

bool CompositorClipboard::holdsOwnOffer() const
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    return clipboard_ && clipboard_->holdsOwnOffer();
}

std::optional<std::vector<std::string>> CompositorClipboard::offeredTypes()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    // No value means there is no session to ask, which differs from an empty list of types.
    if (!clipboard_)
        return std::nullopt;
    return clipboard_->offeredTypes();
}

std::optional<std::string> CompositorClipboard::read(std::string_view mime_type, size_t max_size)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (!clipboard_)
        return std::nullopt;
    return clipboard_->read(mime_type, max_size);
}

} // namespace base::wayland
