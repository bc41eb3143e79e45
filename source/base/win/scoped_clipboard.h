#ifndef BASE_WIN_SCOPED_CLIPBOARD_H
#define BASE_WIN_SCOPED_CLIPBOARD_H

#include "base/win/message_queue_win.h"

namespace base::win {

// The clipboard layer's open and close: one window at a time holds the clipboard open and reads
// or writes its data. The clipboard layer implements it; until it does, the process-wide default
// below keeps the rule within this process.
class ClipboardLock
{
public:
    virtual ~ClipboardLock() = default;

    // Opens the clipboard for |owner| without waiting: false while another window holds it open
    // (the system error then says why). The window that holds it may open it again.
    virtual bool tryOpen(HWND owner) = 0;
    // Closes the clipboard that the calling thread's window opened.
    virtual void close() = 0;
};

// The process's clipboard lock: the one registered by the clipboard layer, else a lock within
// this process.
ClipboardLock* clipboardLock();
// Registers |lock| (which must outlive its use; null restores the default). Called once by the
// clipboard layer before any clipboard access.
void setClipboardLock(ClipboardLock* lock);

// Holds the clipboard open for one read or write of its data, and closes it when destroyed.
class ScopedClipboard
{
public:
    // |lock| null: clipboardLock().
    explicit ScopedClipboard(ClipboardLock* lock = nullptr);
    ~ScopedClipboard();

    // Up to 5 attempts to open the clipboard for |owner|, 5 ms apart; true once open.
    bool init(HWND owner);

private:
    ClipboardLock* lock_;
    bool opened_ = false;

    ScopedClipboard(const ScopedClipboard&) = delete;
    ScopedClipboard& operator=(const ScopedClipboard&) = delete;
};

} // namespace base::win

#endif // BASE_WIN_SCOPED_CLIPBOARD_H
