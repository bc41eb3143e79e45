#ifndef CLIENT_DESKTOP_CLIPBOARD_H
#define CLIENT_DESKTOP_CLIPBOARD_H

#include "proto/clipboard.pb.h"

#include <functional>
#include <memory>
#include <string>

namespace base {
class TaskRunner;
} // namespace base

namespace client {

// The viewer's own clipboard as the desktop session uses it when the host offers no data-transfer
// connection: plain text in both directions. The clipboard runs on a thread of its own and hands
// every local change to the session's thread.
class DesktopClipboard
{
public:
    class Delegate
    {
    public:
        virtual ~Delegate() = default;

        // The local clipboard got new text. Called on the session's thread.
        virtual void onClipboardEvent(const proto::TextOnlyClipboardEvent& event) = 0;
    };

    virtual ~DesktopClipboard() = default;

    // Starts watching the local clipboard; changes reach |delegate| through |task_runner|, the
    // session's. Called once, on the session's thread.
    virtual void start(std::shared_ptr<base::TaskRunner> task_runner, Delegate* delegate) = 0;

    // Sets the local clipboard text from the host's |event|. Dropped while the clipboard's own
    // thread has not made it ready yet. Session's thread.
    virtual void injectClipboardEvent(const proto::TextOnlyClipboardEvent& event) = 0;
};

// Makes a clipboard that is not started yet, or null where this computer has none.
using DesktopClipboardFactory = std::function<std::unique_ptr<DesktopClipboard>()>;

// The clipboard of this platform: the system clipboard of $DISPLAY, none without a display.
DesktopClipboardFactory defaultDesktopClipboardFactory();

// The system clipboard (the X11 CLIPBOARD selection) of |display_name|, run by a clipboard
// monitor on a thread of its own; an empty name means $DISPLAY.
DesktopClipboardFactory systemDesktopClipboardFactory(const std::string& display_name);

} // namespace client

#endif // CLIENT_DESKTOP_CLIPBOARD_H
