#ifndef BASE_WIN_MESSAGE_WINDOW_H
#define BASE_WIN_MESSAGE_WINDOW_H

#include "base/win/message_queue_win.h"

#include <functional>

namespace base::win {

// A hidden window that hands every message it receives to a function. Used by the
// window-message pump and by other parts that need a window for system messages. Created,
// used and destroyed on one thread; the window belongs to that thread.
class MessageWindow
{
public:
    // Answers true when it has handled the message and written |result|; false lets the
    // default window procedure handle it.
    using MessageCallback =
        std::function<bool(UINT message, WPARAM wparam, LPARAM lparam, LRESULT& result)>;

    MessageWindow() = default;
    // Destroys the window (which also ends its timers); the handler is not called afterwards.
    ~MessageWindow();

    // Creates the window; failures are logged. The handler is kept even when creation fails.
    bool create(MessageCallback handler);

    HWND hwnd() const { return hwnd_; }

private:
    static bool registerWindowClass(HMODULE instance);
    static LRESULT windowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

    MessageCallback handler_;
    HWND hwnd_ = nullptr;

    MessageWindow(const MessageWindow&) = delete;
    MessageWindow& operator=(const MessageWindow&) = delete;
};

} // namespace base::win

#endif // BASE_WIN_MESSAGE_WINDOW_H
