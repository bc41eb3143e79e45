#ifndef BASE_DESKTOP_X11_X11_SESSION_CLIPBOARD_H
#define BASE_DESKTOP_X11_X11_SESSION_CLIPBOARD_H

#include "base/desktop/session_clipboard.h"
#include "base/desktop/x11/x11_selection.h"

#include <memory>
#include <string>

namespace base::x11 {

// The X11 CLIPBOARD selection (X11Selection) as the session's clipboard. Types are the
// selection's targets, which name MIME types ("text/uri-list", "text/plain;charset=utf-8") as
// well as X11's own ("UTF8_STRING"). The selection's connection joins the wait of the creating
// thread's message queue (base::win::addQueueWatch); its events reach the delegate through the
// task runner given.
class X11SessionClipboard final : public SessionClipboard, private X11Selection::Delegate
{
public:
    // Null after a log line when the display cannot be reached, lacks XFixes or the thread's
    // queue cannot watch it. An empty |display_name| means $DISPLAY.
    static std::unique_ptr<X11SessionClipboard> create(const std::string& display_name,
                                                       SessionClipboard::Delegate* delegate,
                                                       std::shared_ptr<TaskRunner> task_runner);
    ~X11SessionClipboard() final;

    bool offer(std::vector<std::string> mime_types) final;
    bool holdsOwnOffer() const final;
    std::optional<std::vector<std::string>> offeredTypes() final;
    std::optional<std::string> read(std::string_view mime_type, size_t max_size) final;

private:
    explicit X11SessionClipboard(SessionClipboard::Delegate* delegate);

    // X11Selection::Delegate implementation.
    void onSelectionOwnerChanged() final;
    std::optional<std::string> onSelectionRequest(const std::string& target) final;

    SessionClipboard::Delegate* delegate_;
    std::unique_ptr<X11Selection> selection_;
    bool watched_ = false;
};

} // namespace base::x11

#endif // BASE_DESKTOP_X11_X11_SESSION_CLIPBOARD_H
