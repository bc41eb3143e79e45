#ifndef COMMON_DRAG_SOURCE_WINDOW_H
#define COMMON_DRAG_SOURCE_WINDOW_H

#include "base/threading/thread_checker.h"
#include "base/win/message_queue_win.h"

#include <functional>

namespace common {

// The tiny visible window that a remote drag starts from: placed with its centre pixel under the
// local pointer, it takes the synthesized left-button press, and its handler starts the drag.
// A top-level popup (3 x 3 pixels, topmost, no taskbar entry) of class
// "QLTM_DragSourceWindowClass" and title "QLTM_DragSourceWindow"; every message goes to the
// handler given at creation, WM_CREATE and the others sent during creation included. Made, used
// and destroyed on one thread (the drag thread), which owns the window.
class DragSourceWindow
{
public:
    // Answers true when it has handled the message and written |result|.
    using MessageHandler =
        std::function<bool(base::win::UINT message, base::win::WPARAM wparam,
                           base::win::LPARAM lparam, base::win::LRESULT& result)>;

    DragSourceWindow() = default;
    // Destroys the window, when there is one, then the handler.
    ~DragSourceWindow();

    // Keeps |handler| and creates and shows the window with its top-left corner at
    // (x - 1, y - 1). False after an ERROR line; the object then holds no window.
    bool createAt(MessageHandler handler, int x, int y);

    base::win::HWND hwnd() const { return window_; }

private:
    static bool registerWindowClass(base::win::HMODULE instance);
    static base::win::LRESULT windowProc(base::win::HWND hwnd, base::win::UINT message,
                                         base::win::WPARAM wparam, base::win::LPARAM lparam);

    MessageHandler handler_;
    base::win::HWND window_ = nullptr;

    [[no_unique_address]] base::ThreadChecker thread_checker_;

    DragSourceWindow(const DragSourceWindow&) = delete;
    DragSourceWindow& operator=(const DragSourceWindow&) = delete;
};

} // namespace common

#endif // COMMON_DRAG_SOURCE_WINDOW_H
