#ifndef BASE_WIN_MESSAGE_QUEUE_WIN_H
#define BASE_WIN_MESSAGE_QUEUE_WIN_H

#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// The thread message queue and window table that the window-message pump, hidden message
// windows and window timers run on. Every thread gets its own queue on first use: messages
// posted to it wake the thread through an eventfd, window timers fire through a timerfd, and
// further descriptors (a display connection, for instance) can join the thread's wait.
//
// The calls keep the meaning of the system's window-message interface: posting to a window
// queues the message on the window's thread, peeking delivers pending sent messages first,
// WM_QUIT is reported once the posted messages are gone, timer messages are made when a timer
// is due and nothing else is queued, and a window belongs to the thread that created it.
// Failures answer false, null or 0 and set the thread's last error (base/system_error.h).

namespace base::win {

using UINT = uint32_t;
using WPARAM = uintptr_t;
using LPARAM = intptr_t;
using LRESULT = intptr_t;
using DWORD = uint32_t;

// A window handle; never reused within a process, so a stale one is recognised as invalid.
struct WindowHandle;
using HWND = WindowHandle*;

// A module handle: the base address of the loaded object that holds some code.
using HMODULE = const void*;

using WindowProc = LRESULT (*)(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

// One queued message.
struct MSG
{
    HWND hwnd = nullptr;
    UINT message = 0;
    WPARAM wparam = 0;
    LPARAM lparam = 0;
};

// What WM_CREATE carries in its lparam.
struct CreateStruct
{
    void* create_params = nullptr;
    HMODULE module = nullptr;
    HWND parent = nullptr;
};

struct WindowClass
{
    UINT style = 0;
    WindowProc window_proc = nullptr;
    HMODULE module = nullptr;
    std::wstring_view class_name;
};

// Message numbers.
constexpr UINT WM_NULL = 0x0000;
constexpr UINT WM_CREATE = 0x0001;
constexpr UINT WM_DESTROY = 0x0002;
constexpr UINT WM_QUERYENDSESSION = 0x0011;
constexpr UINT WM_QUIT = 0x0012;
constexpr UINT WM_ENDSESSION = 0x0016;
constexpr UINT WM_TIMER = 0x0113;
constexpr UINT WM_USER = 0x0400;

// peekMessage flags.
constexpr UINT PM_NOREMOVE = 0x0000;
constexpr UINT PM_REMOVE = 0x0001;

// Queue status bits (getQueueStatus, msgWaitForMultipleObjectsEx).
constexpr UINT QS_POSTMESSAGE = 0x0008;
constexpr UINT QS_TIMER = 0x0010;
constexpr UINT QS_SENDMESSAGE = 0x0040;
constexpr UINT QS_ALLINPUT = 0x04FF;

// msgWaitForMultipleObjectsEx flags and results.
constexpr DWORD MWMO_INPUTAVAILABLE = 0x0004;
constexpr DWORD INFINITE = 0xFFFFFFFF;
constexpr DWORD WAIT_OBJECT_0 = 0;
constexpr DWORD WAIT_TIMEOUT = 258;
constexpr DWORD WAIT_FAILED = 0xFFFFFFFF;

// Index of the per-window user value (getWindowLongPtr, setWindowLongPtr).
constexpr int GWLP_USERDATA = -21;

// showWindow commands.
constexpr int SW_HIDE = 0;

// Last-error values set by this layer, under the names the window interface gives them. They
// are errno values, set together with errno (base::setSystemError), so that PLOG prints the
// same error that lastError() answers.
constexpr uint32_t ERROR_SUCCESS = 0;
constexpr uint32_t ERROR_ACCESS_DENIED = EACCES;
constexpr uint32_t ERROR_NOT_ENOUGH_MEMORY = ENOMEM;
constexpr uint32_t ERROR_INVALID_PARAMETER = EINVAL;
constexpr uint32_t ERROR_INVALID_THREAD_ID = ESRCH;
constexpr uint32_t ERROR_INVALID_WINDOW_HANDLE = EBADF;
constexpr uint32_t ERROR_CANNOT_FIND_WND_CLASS = ENOENT;
constexpr uint32_t ERROR_CLASS_ALREADY_EXISTS = EEXIST;
constexpr uint32_t ERROR_MOD_NOT_FOUND = ELIBACC;
constexpr uint32_t ERROR_NOT_ENOUGH_QUOTA = EAGAIN;

// A queue holds at most this many posted messages; further posts fail with
// ERROR_NOT_ENOUGH_QUOTA, so that a stuck thread cannot eat the process's memory.
constexpr size_t kMaxPostedMessages = 10000;

// The calling thread's id (the kernel's thread id).
DWORD getCurrentThreadId();

// The module that holds |address|.
bool getModuleHandleFromAddress(const void* address, HMODULE* module);

// Window classes are process-wide; a name is registered once.
bool registerClassEx(const WindowClass& window_class);

// Creates a window owned by the calling thread and sends it WM_CREATE (with a CreateStruct
// carrying |create_params|); a window procedure answering -1 to WM_CREATE fails the creation.
HWND createWindowEx(DWORD ex_style, std::wstring_view class_name, std::wstring_view title,
                    DWORD style, int x, int y, int width, int height, HWND parent, HMODULE module,
                    void* create_params);

// Only on the window's thread: sends WM_DESTROY, ends the window's timers and removes it.
bool destroyWindow(HWND hwnd);

bool isWindow(HWND hwnd);
// Empty for a window that is gone.
std::wstring windowClassName(HWND hwnd);
std::wstring windowTitle(HWND hwnd);

// Windows of this layer are never shown; this records nothing and answers false (the window
// was not visible before).
bool showWindow(HWND hwnd, int command);

// GWLP_USERDATA only. Answers the previous value; 0 with a last error of 0 is a success.
LPARAM setWindowLongPtr(HWND hwnd, int index, LPARAM value);
LPARAM getWindowLongPtr(HWND hwnd, int index);

LRESULT defWindowProc(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

// Queues a message for the window's thread; a null |hwnd| posts to the calling thread.
// Any thread. Fails when the window is gone or its queue is full.
bool postMessage(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

// Queues a message without a window for the thread |thread_id|, whose queue must exist.
bool postThreadMessage(DWORD thread_id, UINT message, WPARAM wparam, LPARAM lparam);

// Makes the calling thread's queue report WM_QUIT with |exit_code| once its posted messages are
// gone.
void postQuitMessage(int exit_code);

// Calls the window procedure and answers its result: directly on the window's thread; from
// another thread the call is queued as a sent message and the caller waits until the window's
// thread delivers it (the caller does not deliver its own sent messages while it waits). 0 when
// the window is gone or its thread ends first.
LRESULT sendMessage(HWND hwnd, UINT message, WPARAM wparam, LPARAM lparam);

// Delivers the pending sent messages and descriptor callbacks of the calling thread, then takes
// (PM_REMOVE) or looks at (PM_NOREMOVE) the first posted message for |hwnd| (null: any) within
// [min, max] (0, 0: any), then WM_QUIT, then a due timer. False when there is none.
bool peekMessage(MSG* msg, HWND hwnd, UINT min, UINT max, UINT flags);

// Waits for and takes the next message; answers false for WM_QUIT.
bool getMessage(MSG* msg, HWND hwnd, UINT min, UINT max);

// High word: the kinds of input in the queue now; low word: the same kinds (this queue does
// not track what arrived since the last call). Due timers count as QS_TIMER; sent messages and
// ready descriptor callbacks as QS_SENDMESSAGE (peekMessage delivers both without returning).
DWORD getQueueStatus(UINT flags);

// Waits without handles until input of |wake_mask| arrives or |timeout_ms| passes. With
// MWMO_INPUTAVAILABLE it returns at once when such input is already queued; without, only for
// input that arrived since the previous wait. WAIT_OBJECT_0, WAIT_TIMEOUT or WAIT_FAILED.
DWORD msgWaitForMultipleObjectsEx(DWORD count, const void* handles, DWORD timeout_ms,
                                  DWORD wake_mask, DWORD flags);

// There is no keyboard-to-character translation here; answers false.
bool translateMessage(const MSG* msg);

// Calls the procedure of the message's window on the calling thread; 0 for a thread message
// or a window that is gone or belongs to another thread.
LRESULT dispatchMessage(const MSG* msg);

// Arms (or re-arms) timer |id| of |hwnd| to post WM_TIMER (wParam: id) every |elapse_ms|
// milliseconds, at least 10. Only on the window's thread; answers the id, 0 on failure.
uintptr_t setTimer(HWND hwnd, uintptr_t id, UINT elapse_ms);
bool killTimer(HWND hwnd, uintptr_t id);

// Adds |fd| to the calling thread's wait: while it is readable the thread's waits return, and
// the next peekMessage calls |on_readable| (which should read from it). Replaces an earlier
// callback of the same descriptor. The callback runs on this thread only.
bool addQueueWatch(int fd, std::function<void()> on_readable);
bool removeQueueWatch(int fd);

} // namespace base::win

#endif // BASE_WIN_MESSAGE_QUEUE_WIN_H
