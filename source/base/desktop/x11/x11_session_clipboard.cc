/*
 * Adapts X11Selection to the SessionClipboard interface. Calls from the session go straight down
 * to the selection, and its callbacks go straight up to the delegate, with types and data passed
 * unchanged. Between them, create() ties the selection's descriptor to the thread's message queue,
 * and the destructor unties it.
 */
#include "base/desktop/x11/x11_session_clipboard.h"

#include "base/logging.h"
#include "base/win/message_queue_win.h"

namespace base::x11 {

// static
std::unique_ptr<X11SessionClipboard> X11SessionClipboard::create(
    const std::string& display_name, SessionClipboard::Delegate* delegate,
    std::shared_ptr<TaskRunner> task_runner)
{
    std::unique_ptr<X11SessionClipboard> clipboard(new X11SessionClipboard(delegate));
    clipboard->selection_ =
        X11Selection::open(clipboard.get(), std::move(task_runner), display_name);
    // Returning here leaves watched_ false, so the destructor does not touch the null selection_.
    if (!clipboard->selection_)
    {
        LOG(ERROR) << "No X11 selection on display \"" << display_name << "\"";
        return nullptr;
    }
    // The watch captures the bare pointer, which stays valid because selection_ is not replaced
    // after this and the destructor removes the watch first.
    X11Selection* selection = clipboard->selection_.get();
    if (!win::addQueueWatch(selection->fd(), [selection]() { selection->processEvents(); }))
    {
        PLOG(ERROR) << "The clipboard's display cannot be watched";
        return nullptr;
    }
    clipboard->watched_ = true;
    return clipboard;
}

X11SessionClipboard::X11SessionClipboard(SessionClipboard::Delegate* delegate) : delegate_(delegate)
{}

X11SessionClipboard::~X11SessionClipboard()
{
    // This body runs before selection_ is destroyed, so fd() can still be asked and no callback is
    // left holding a dead pointer.
    if (watched_)
        win::removeQueueWatch(selection_->fd());
}

bool X11SessionClipboard::offer(std::vector<std::string> mime_types)
{
    return selection_->own(std::move(mime_types));
}

bool X11SessionClipboard::holdsOwnOffer() const
{
    return selection_->isOwner();
}

std::optional<std::vector<std::string>> X11SessionClipboard::offeredTypes()
{
    return selection_->targets();
}

std::optional<std::string> X11SessionClipboard::read(std::string_view mime_type, size_t max_size)
{
    return selection_->read(mime_type, max_size);
}

void X11SessionClipboard::onSelectionOwnerChanged()
{
    delegate_->onClipboardChanged();
}

std::optional<std::string> X11SessionClipboard::onSelectionRequest(const std::string& target)
{
    return delegate_->onDataRequested(target);
}

} // namespace base::x11
