#ifndef BASE_DESKTOP_WIN_INPUT_WIN_H
#define BASE_DESKTOP_WIN_INPUT_WIN_H

#include "base/desktop/point.h"
#include "base/desktop/win/display_devices_win.h"
#include "base/win/message_queue_win.h"

#include <cstdint>

// Our stand-in for the Windows input calls, over the session's desktop backend
// (base::DesktopBackend::forProcess()):
//
// - SendInput: the backend's InputInjection, made on the calling thread when first needed (and
//   again when the process's backend changes). Absolute mouse positions (0..65535 over the
//   virtual screen of getSystemMetrics) become desktop pixels, rounded up so that a position
//   made from a pixel comes back to that pixel; a relative move goes as one where the desktop
//   takes them (X), and is refused where it does not. Buttons are left, middle, right and the
//   side buttons (X buttons 1 and 2); a wheel notch (120) is one wheel click. Keyboard input by
//   scan code (PC/AT set 1, KEYEVENTF_EXTENDEDKEY for the 0xE0 codes) goes through the kernel's
//   translation of set-1 codes to input key codes; keyboard input by virtual key knows only the
//   keys the host sends that way. The desktop keeps no extra information with an event. On X the
//   injection is XTest on the core devices (a wheel notch is a click of button 4 to 7, X buttons
//   are 8 and 9, key codes are XKB's "evdev" ones, the input codes plus 8).
// - MapVirtualKeyW (MAPVK_VK_TO_VSC), GetKeyState (the toggle bit of Caps Lock and Num Lock, as
//   the backend's InputInjection reads them: on X the XKB locked modifiers).
// - BlockInput: the LocalInputBlocker of the session's desktop backend, one for the process (on
//   X every enabled slave device that is not an XTest device is disabled through its XInput2
//   "Device Enabled" property and enabled again on release, so injected input still works;
//   where the server refuses, the wish is only recorded).
// - SetThreadExecutionState: keepThreadDisplayAwake below, through the
//   backend's InputInjection (on X XResetScreenSaver on the input's connection, answered by the
//   server), at most once a second for ES_SYSTEM_REQUIRED.
// - SetWindowsHookExW (WH_MOUSE_LL): the LocalInputWatch of the session's desktop backend, made
//   on the hooking thread and delivered through its message queue: each local pointer input it
//   reports (on X the XInput2 raw pointer events not sent through XTest) comes as WM_MOUSEMOVE
//   at the pointer's position, with 0 as extra information. Injected input is never reported.
//   A backend without the watch fails with ENOSYS after one log line.
//
// A facility the backend does not serve is logged once and answers ENOSYS (releasing a block
// never made succeeds). Other failures answer 0 (or false) with the thread's last error set:
// ENXIO without a desktop or when it cannot be reached, EPIPE when it went away during the call
// (after one try with a new injection).
namespace base::win {

inline constexpr uint32_t INPUT_MOUSE = 0;
inline constexpr uint32_t INPUT_KEYBOARD = 1;

inline constexpr uint32_t KEYEVENTF_EXTENDEDKEY = 0x0001;
inline constexpr uint32_t KEYEVENTF_KEYUP = 0x0002;
inline constexpr uint32_t KEYEVENTF_UNICODE = 0x0004;
inline constexpr uint32_t KEYEVENTF_SCANCODE = 0x0008;

inline constexpr uint32_t MOUSEEVENTF_MOVE = 0x0001;
inline constexpr uint32_t MOUSEEVENTF_LEFTDOWN = 0x0002;
inline constexpr uint32_t MOUSEEVENTF_LEFTUP = 0x0004;
inline constexpr uint32_t MOUSEEVENTF_RIGHTDOWN = 0x0008;
inline constexpr uint32_t MOUSEEVENTF_RIGHTUP = 0x0010;
inline constexpr uint32_t MOUSEEVENTF_MIDDLEDOWN = 0x0020;
inline constexpr uint32_t MOUSEEVENTF_MIDDLEUP = 0x0040;
inline constexpr uint32_t MOUSEEVENTF_XDOWN = 0x0080;
inline constexpr uint32_t MOUSEEVENTF_XUP = 0x0100;
inline constexpr uint32_t MOUSEEVENTF_WHEEL = 0x0800;
inline constexpr uint32_t MOUSEEVENTF_HWHEEL = 0x1000;
inline constexpr uint32_t MOUSEEVENTF_VIRTUALDESK = 0x4000;
inline constexpr uint32_t MOUSEEVENTF_ABSOLUTE = 0x8000;

inline constexpr uint32_t XBUTTON1 = 0x0001;
inline constexpr uint32_t XBUTTON2 = 0x0002;
inline constexpr int32_t WHEEL_DELTA = 120;

inline constexpr uint32_t VK_PAUSE = 0x13;
inline constexpr uint32_t VK_CAPITAL = 0x14;
inline constexpr uint32_t VK_SPACE = 0x20;
inline constexpr uint32_t VK_LWIN = 0x5B;
inline constexpr uint32_t VK_NUMLOCK = 0x90;

inline constexpr uint32_t MAPVK_VK_TO_VSC = 0;

struct MOUSEINPUT
{
    int32_t dx = 0;
    int32_t dy = 0;
    uint32_t mouseData = 0;
    uint32_t dwFlags = 0;
    uint32_t time = 0;
    uintptr_t dwExtraInfo = 0;
};

struct KEYBDINPUT
{
    uint16_t wVk = 0;
    uint16_t wScan = 0;
    uint32_t dwFlags = 0;
    uint32_t time = 0;
    uintptr_t dwExtraInfo = 0;
};

struct INPUT
{
    uint32_t type = INPUT_MOUSE;
    union
    {
        MOUSEINPUT mi;
        KEYBDINPUT ki;
    };

    INPUT() : mi() {}
};

// Answers the number of inputs injected; they go out together, in order.
uint32_t sendInput(uint32_t count, const INPUT* inputs, int size);

// Gives up what the calling thread's sendInput holds of the desktop backend's input (on a
// compositor, a remote-desktop session, which the desktop shows as shared while it lives); the
// next input on the thread makes it again.
void releaseThreadInput();

// Restarts the desktop's idle time (InputInjection::keepDisplayAwake) through the calling
// thread's input, the one sendInput uses, made when first needed and once more when the desktop
// ended it. With |throttled|, an input that did so less than a second ago is not asked again
// (true at once). A desktop that shows its facilities in use is left to the viewers' input (an
// input started for this alone would show). False, with the thread's last error set, without a
// desktop (ENXIO), without an input (ENOSYS; ENXIO when it cannot be reached) or when the
// desktop did not take it (EIO).
bool keepThreadDisplayAwake(bool throttled);

inline constexpr uint32_t ES_SYSTEM_REQUIRED = 0x00000001;
inline constexpr uint32_t ES_DISPLAY_REQUIRED = 0x00000002;
inline constexpr uint32_t ES_CONTINUOUS = 0x80000000;

// ES_SYSTEM_REQUIRED and ES_DISPLAY_REQUIRED restart the desktop's idle time (on X its screen
// saver and power saving) through the calling thread's input (keepThreadDisplayAwake):
// ES_DISPLAY_REQUIRED at once, waiting for the desktop's answer; ES_SYSTEM_REQUIRED, which
// injected input asks at every event, at most once a second. Answers the thread's previous state
// (ES_CONTINUOUS until a request with ES_CONTINUOUS sets one), or 0 with the last error set when
// the desktop cannot be reached or did not take it.
uint32_t setThreadExecutionState(uint32_t flags);

// Closes what the calling thread and the process hold open on the process's desktop for the
// display-device calls (closeDisplayDevices) and for sendInput: the thread's monitor layout, its
// input, the display modes; the next call opens them again. For the owner of a display that is
// about to end it: a connection closed after its server went reports the server lost. Other
// threads' layouts and inputs are theirs to close.
void closeDisplayConnections();

// Set-1 scan code of a virtual key (MAPVK_VK_TO_VSC only); 0 when there is none.
uint32_t mapVirtualKeyW(uint32_t code, uint32_t map_type);

// Bit 0: the toggle state of VK_CAPITAL or VK_NUMLOCK; 0 for other keys.
int16_t getKeyState(int virtual_key);

bool blockInput(bool block);

// Low-level mouse hook.
inline constexpr int WH_MOUSE_LL = 14;
inline constexpr int HC_ACTION = 0;

inline constexpr UINT WM_MOUSEMOVE = 0x0200;
inline constexpr UINT WM_LBUTTONDOWN = 0x0201;
inline constexpr UINT WM_LBUTTONUP = 0x0202;
inline constexpr UINT WM_RBUTTONDOWN = 0x0204;
inline constexpr UINT WM_RBUTTONUP = 0x0205;
inline constexpr UINT WM_MBUTTONDOWN = 0x0207;
inline constexpr UINT WM_MBUTTONUP = 0x0208;
inline constexpr UINT WM_MOUSEWHEEL = 0x020A;
inline constexpr UINT WM_XBUTTONDOWN = 0x020B;
inline constexpr UINT WM_XBUTTONUP = 0x020C;
inline constexpr UINT WM_MOUSEHWHEEL = 0x020E;

struct MSLLHOOKSTRUCT
{
    Point pt;
    uint32_t mouseData = 0;
    uint32_t flags = 0;
    uint32_t time = 0;
    uintptr_t dwExtraInfo = 0;
};

using HOOKPROC = LRESULT (*)(int code, WPARAM wparam, LPARAM lparam);
struct HookWin;
using HHOOK = HookWin*;

// Only WH_MOUSE_LL with thread id 0; the hook belongs to the calling thread, whose message
// queue delivers it, and is removed on that thread.
HHOOK setWindowsHookExW(int id, HOOKPROC proc, HMODULE module, DWORD thread_id);
bool unhookWindowsHookEx(HHOOK hook);
LRESULT callNextHookEx(HHOOK hook, int code, WPARAM wparam, LPARAM lparam);

} // namespace base::win

#endif // BASE_DESKTOP_WIN_INPUT_WIN_H
