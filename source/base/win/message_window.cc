#include "base/win/message_window.h"

#include "base/logging.h"
#include "base/system_error.h"

#include <atomic>

namespace base::win {

namespace {

// Names other programs may look windows up by; they stay as they are.
constexpr wchar_t kWindowClassName[] = L"Velmora_MessageWindowClass";
constexpr wchar_t kWindowTitle[] = L"Velmora_MessageWindow";

// The text of the check on storing and clearing the window's object pointer, as the fatal
// record shows it.
constexpr char kUserDataCheck[] = "result != 0 || GetLastError() == ERROR_SUCCESS";

// Set once the class is registered; the registration is process-wide.
std::atomic<bool> g_class_registered = false;

} // namespace

MessageWindow::~MessageWindow()
{
    if (hwnd_)
    {
        destroyWindow(hwnd_);
        hwnd_ = nullptr;
    }
    handler_ = nullptr;
}

bool MessageWindow::create(MessageCallback handler)
{
    handler_ = std::move(handler);

    HMODULE instance = nullptr;
    if (!getModuleHandleFromAddress(reinterpret_cast<const void*>(&windowProc), &instance))
    {
        PLOG(ERROR) << "GetModuleHandleExW failed";
        return false;
    }

    if (!registerWindowClass(instance))
        return false;

    hwnd_ =
        createWindowEx(0, kWindowClassName, kWindowTitle, 0, 0, 0, 0, 0, nullptr, instance, this);
    if (!hwnd_)
    {
        PLOG(ERROR) << "CreateWindowW failed";
        return false;
    }

    showWindow(hwnd_, SW_HIDE);
    return true;
}

// static
bool MessageWindow::registerWindowClass(HMODULE instance)
{
    if (g_class_registered.load())
        return true;

    WindowClass window_class;
    window_class.style = 0;
    window_class.window_proc = &MessageWindow::windowProc;
    window_class.module = instance;
    window_class.class_name = kWindowClassName;

    if (!registerClassEx(window_class))
    {
        // Two threads may race to the first registration; the loser finds the class there.
        if (lastError() != ERROR_CLASS_ALREADY_EXISTS)
        {
            PLOG(ERROR) << "RegisterClassExW failed";
            return false;
        }
    }

    g_class_registered.exchange(true);
    return true;
}

// static
LRESULT MessageWindow::windowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam)
{
    auto* self = reinterpret_cast<MessageWindow*>(getWindowLongPtr(hwnd, GWLP_USERDATA));

    switch (message)
    {
        case WM_CREATE:
        {
            auto* create_struct = reinterpret_cast<const CreateStruct*>(lparam);
            self = reinterpret_cast<MessageWindow*>(create_struct->create_params);
            self->hwnd_ = hwnd;

            setLastError(ERROR_SUCCESS);
            LPARAM result = setWindowLongPtr(hwnd, GWLP_USERDATA, reinterpret_cast<LPARAM>(self));
            if (result == 0 && lastError() != ERROR_SUCCESS)
                LOG(FATAL) << "Check failed: " << kUserDataCheck << ". ";
        }
        break;

        case WM_DESTROY:
        {
            // |self| read above still receives this message.
            setLastError(ERROR_SUCCESS);
            LPARAM result = setWindowLongPtr(hwnd, GWLP_USERDATA, 0);
            if (result == 0 && lastError() != ERROR_SUCCESS)
                LOG(FATAL) << "Check failed: " << kUserDataCheck << ". ";
        }
        break;

        default:
            break;
    }

    if (self)
    {
        LRESULT result = 0;
        if (self->handler_ && self->handler_(message, wparam, lparam, result))
            return result;
    }

    return defWindowProc(hwnd, message, wparam, lparam);
}

} // namespace base::win
