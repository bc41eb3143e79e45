#include "common/drag_source_window.h"

#include "base/desktop/rect.h"
#include "base/logging.h"
#include "base/strings/unicode.h"
#include "base/system_error.h"
#include "common/win/drag_drop_win.h"

#include <atomic>

namespace common {

using namespace base::win;

namespace {

// Names other programs may look the window up by; they stay as they are.
constexpr wchar_t kWindowClassName[] = L"QLTM_DragSourceWindowClass";
constexpr wchar_t kWindowTitle[] = L"QLTM_DragSourceWindow";

// Styles: a popup that stays above the others, lets nothing through to the windows below it
// for painting, and has no taskbar entry.
constexpr DWORD kExStyle = 0x00000080 /* WS_EX_TOOLWINDOW */ | 0x00000020 /* WS_EX_TRANSPARENT */ |
                           0x00000008 /* WS_EX_TOPMOST */;
constexpr DWORD kStyle = 0x80000000; // WS_POPUP
constexpr int kShowCommand = 5;      // SW_SHOW

// The window is this small so that it covers nothing but the pixel under the pointer and its
// neighbours; its centre pixel is the pointer's.
constexpr int kWindowSize = 3;

constexpr char kUserDataCheck[] = "result != 0 || GetLastError() == ERROR_SUCCESS";

// Set once the class is registered; the registration is process-wide.
std::atomic<bool> g_class_registered = false;

} // namespace

DragSourceWindow::~DragSourceWindow()
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    if (window_)
    {
        win::hideDragWindow(window_);
        destroyWindow(window_);
        window_ = nullptr;
    }
    handler_ = nullptr;
}

bool DragSourceWindow::createAt(MessageHandler handler, int x, int y)
{
    DCHECK_CALLED_ON_VALID_THREAD(thread_checker_);
    handler_ = std::move(handler);

    HMODULE instance = nullptr;
    if (!getModuleHandleFromAddress(reinterpret_cast<const void*>(&windowProc), &instance))
    {
        PLOG(ERROR) << "GetModuleHandleExW failed";
        return false;
    }

    if (!registerWindowClass(instance))
        return false;

    const int left = x - kWindowSize / 2;
    const int top = y - kWindowSize / 2;
    HWND window = createWindowEx(kExStyle, kWindowClassName, kWindowTitle, kStyle, left, top,
                                 kWindowSize, kWindowSize, nullptr, instance, this);
    if (!window)
    {
        PLOG(ERROR) << "CreateWindowW failed";
        window_ = nullptr;
        return false;
    }

    showWindow(window_, kShowCommand);
    // The window must really be there, under the pointer, before the press is made.
    if (!win::showDragWindow(window_, base::Rect::makeXYWH(left, top, kWindowSize, kWindowSize),
                             base::utf8FromWide(kWindowClassName),
                             base::utf8FromWide(kWindowTitle)))
    {
        destroyWindow(window_);
        window_ = nullptr;
        return false;
    }
    return true;
}

// static
bool DragSourceWindow::registerWindowClass(HMODULE instance)
{
    if (g_class_registered.load())
        return true;

    WindowClass window_class;
    window_class.style = 0;
    window_class.window_proc = &DragSourceWindow::windowProc;
    window_class.module = instance;
    window_class.class_name = kWindowClassName;

    if (!registerClassEx(window_class))
    {
        // Two threads may race to the first registration; the loser finds the class there.
        if (base::lastError() != ERROR_CLASS_ALREADY_EXISTS)
        {
            PLOG(ERROR) << "RegisterClassExW failed";
            return false;
        }
    }

    g_class_registered.exchange(true);
    return true;
}

// static
LRESULT DragSourceWindow::windowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam)
{
    // The window's user data holds the object's address.
    auto* self = reinterpret_cast<DragSourceWindow*>( // NOLINT(performance-no-int-to-ptr)
        getWindowLongPtr(hwnd, GWLP_USERDATA));

    switch (message)
    {
        case WM_CREATE:
        {
            // WM_CREATE carries the creation record's address.
            auto* create_struct =
                reinterpret_cast<const CreateStruct*>(lparam); // NOLINT(performance-no-int-to-ptr)
            self = reinterpret_cast<DragSourceWindow*>(create_struct->create_params);
            self->window_ = hwnd;

            base::setLastError(ERROR_SUCCESS);
            LPARAM result = setWindowLongPtr(hwnd, GWLP_USERDATA, reinterpret_cast<LPARAM>(self));
            if (result == 0 && base::lastError() != ERROR_SUCCESS)
                LOG(FATAL) << "Check failed: " << kUserDataCheck << ". ";
        }
        break;

        case WM_DESTROY:
        {
            base::setLastError(ERROR_SUCCESS);
            LPARAM result = setWindowLongPtr(hwnd, GWLP_USERDATA, 0);
            if (result == 0 && base::lastError() != ERROR_SUCCESS)
                LOG(FATAL) << "Check failed: " << kUserDataCheck << ". ";
        }
        break;

        default:
            break;
    }

    if (self && self->handler_)
    {
        DCHECK_CALLED_ON_VALID_THREAD(self->thread_checker_);
        LRESULT result = 0;
        if (self->handler_(message, wparam, lparam, result))
            return result;
    }

    return defWindowProc(hwnd, message, wparam, lparam);
}

} // namespace common
