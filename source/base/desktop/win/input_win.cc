#include "base/desktop/win/input_win.h"

#include "base/desktop/desktop_backend.h"
#include "base/desktop/win/display_devices_win.h"
#include "base/logging.h"
#include "base/message_loop/message_loop.h"
#include "base/system_error.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <optional>

namespace base::win {

namespace {

// Input key codes (the kernel's) of the set-1 scan codes whose code differs from the scan code:
// the 0xE0 codes and the codes above F12. Codes 0x01 to 0x58 are their own key codes, except
// 0x45, which Windows sends for Pause (Num Lock is 0xE045).
struct ScanCodeRow
{
    uint16_t scan_code;
    uint16_t key_code;
};

constexpr ScanCodeRow kScanCodes[] = {
    {0x045, 119}, {0x059, 117}, {0x064, 183}, {0x065, 184}, {0x066, 185}, {0x067, 186},
    {0x068, 187}, {0x069, 188}, {0x06A, 189}, {0x06B, 190}, {0x06C, 191}, {0x06D, 192},
    {0x06E, 193}, {0x070, 93},  {0x071, 123}, {0x072, 122}, {0x073, 89},  {0x076, 194},
    {0x077, 91},  {0x078, 90},  {0x079, 92},  {0x07B, 94},  {0x07D, 124}, {0x07E, 121},
    {0x108, 131}, {0x10A, 135}, {0x110, 165}, {0x117, 137}, {0x118, 133}, {0x119, 163},
    {0x11C, 96},  {0x11D, 97},  {0x120, 113}, {0x121, 140}, {0x122, 164}, {0x124, 166},
    {0x12C, 161}, {0x12E, 114}, {0x130, 115}, {0x132, 172}, {0x135, 98},  {0x137, 99},
    {0x138, 100}, {0x13B, 138}, {0x145, 69},  {0x147, 102}, {0x148, 103}, {0x149, 104},
    {0x14B, 105}, {0x14D, 106}, {0x14F, 107}, {0x150, 108}, {0x151, 109}, {0x152, 110},
    {0x153, 111}, {0x15B, 125}, {0x15C, 126}, {0x15D, 127}, {0x15E, 116}, {0x15F, 142},
    {0x163, 143}, {0x165, 217}, {0x166, 156}, {0x167, 173}, {0x168, 128}, {0x169, 159},
    {0x16A, 158}, {0x16B, 157}, {0x16C, 155}, {0x16D, 226},
};

// The input key code of a set-1 scan code (0x100 added for the 0xE0 codes); 0 when there is
// none.
uint32_t keyCodeFromScanCode(uint32_t scan_code)
{
    for (const ScanCodeRow& row : kScanCodes)
    {
        if (row.scan_code == scan_code)
            return row.key_code;
    }
    if (scan_code >= 0x01 && scan_code <= 0x58)
        return scan_code;
    return 0;
}

// The virtual keys that the host injects by key rather than by scan code.
struct VirtualKeyRow
{
    uint32_t virtual_key;
    uint32_t scan_code;
};

constexpr VirtualKeyRow kVirtualKeys[] = {
    {VK_PAUSE, 0x45}, {VK_CAPITAL, 0x3A}, {VK_SPACE, 0x39}, {VK_LWIN, 0x15B}, {VK_NUMLOCK, 0x145},
};

// Root-window pixel of an absolute position (0..65535 over |length| pixels from |origin|).
int absoluteToPixel(int32_t value, int32_t origin, int32_t length)
{
    if (length < 2)
        return origin;
    const int64_t scaled = (int64_t{value} * (length - 1) + 65534) / 65535;
    return origin + static_cast<int>(std::clamp<int64_t>(scaled, 0, length - 1));
}

// Windows wheel data (notches of WHEEL_DELTA, at least one; positive is up, or right for the
// horizontal wheel) as wheel clicks.
int32_t wheelClicks(int32_t data)
{
    if (data == 0)
        return 0;
    const int32_t notches = std::max<int32_t>(1, std::abs(data) / WHEEL_DELTA);
    return data > 0 ? notches : -notches;
}

// The virtual screen absolute positions cover, asked for once per call and only when a move
// needs it.
class VirtualScreen
{
public:
    const Rect& rect()
    {
        if (!rect_)
            rect_ = virtualScreenRect();
        return *rect_;
    }

private:
    std::optional<Rect> rect_;
};

// Sends one mouse input to |sink|; a relative move is refused where the desktop takes only
// positions. False when the input is refused or a call fails.
bool sendMouse(InputInjection* sink, VirtualScreen* virtual_screen, const MOUSEINPUT& input)
{
    bool ok = true;
    const uint32_t flags = input.dwFlags;
    if (flags & MOUSEEVENTF_MOVE)
    {
        if (flags & MOUSEEVENTF_ABSOLUTE)
        {
            // Absolute positions always cover the virtual screen here: the desktop is one plane
            // that holds every monitor.
            const Rect& screen = virtual_screen->rect();
            const int x = absoluteToPixel(input.dx, screen.left(), screen.width());
            const int y = absoluteToPixel(input.dy, screen.top(), screen.height());
            ok = sink->movePointer(Point(x, y)) && ok;
        }
        else if (!sink->movePointerBy(input.dx, input.dy))
        {
            return false;
        }
    }

    using Button = InputInjection::Button;
    const struct
    {
        uint32_t flag;
        Button button;
        bool down;
    } kButtonFlags[] = {
        {MOUSEEVENTF_LEFTDOWN, Button::LEFT, true},
        {MOUSEEVENTF_LEFTUP, Button::LEFT, false},
        {MOUSEEVENTF_RIGHTDOWN, Button::RIGHT, true},
        {MOUSEEVENTF_RIGHTUP, Button::RIGHT, false},
        {MOUSEEVENTF_MIDDLEDOWN, Button::MIDDLE, true},
        {MOUSEEVENTF_MIDDLEUP, Button::MIDDLE, false},
    };
    for (const auto& entry : kButtonFlags)
    {
        if (flags & entry.flag)
            ok = sink->pressButton(entry.button, entry.down) && ok;
    }

    const bool wheel = flags & (MOUSEEVENTF_WHEEL | MOUSEEVENTF_HWHEEL);
    if (!wheel)
    {
        // Down before up, as for the other buttons.
        for (const uint32_t x_flag : {MOUSEEVENTF_XDOWN, MOUSEEVENTF_XUP})
        {
            if (!(flags & x_flag))
                continue;
            if (input.mouseData & XBUTTON1)
                ok = sink->pressButton(Button::BACK, x_flag == MOUSEEVENTF_XDOWN) && ok;
            if (input.mouseData & XBUTTON2)
                ok = sink->pressButton(Button::FORWARD, x_flag == MOUSEEVENTF_XDOWN) && ok;
        }
    }

    const int32_t data = static_cast<int32_t>(input.mouseData);
    // A notch up scrolls up: a negative step.
    if (flags & MOUSEEVENTF_WHEEL)
        ok = sink->scroll(-wheelClicks(data), 0) && ok;
    if (flags & MOUSEEVENTF_HWHEEL)
        ok = sink->scroll(0, wheelClicks(data)) && ok;
    return ok;
}

// The input key code of a keyboard input; 0 when there is none (text by Unicode, or a key the
// tables do not know).
uint32_t evdevCodeOf(const KEYBDINPUT& input)
{
    if (input.dwFlags & KEYEVENTF_UNICODE)
        return 0;

    uint32_t scan_code;
    if (input.dwFlags & KEYEVENTF_SCANCODE)
    {
        scan_code = (input.wScan & 0xFF) | ((input.dwFlags & KEYEVENTF_EXTENDEDKEY) ? 0x100 : 0);
    }
    else
    {
        scan_code = mapVirtualKeyW(input.wVk, MAPVK_VK_TO_VSC);
    }

    return keyCodeFromScanCode(scan_code);
}

// Sends |inputs| in order until one cannot be sent; answers how many were.
uint32_t sendInputs(InputInjection* sink, VirtualScreen* virtual_screen, uint32_t count,
                    const INPUT* inputs, bool* failed)
{
    uint32_t sent = 0;
    for (uint32_t i = 0; i < count; ++i)
    {
        const INPUT& input = inputs[i];
        if (input.type == INPUT_MOUSE)
        {
            if (!sendMouse(sink, virtual_screen, input.mi))
                break;
        }
        else if (input.type == INPUT_KEYBOARD)
        {
            // A key the display has no code for is not sent, and neither is the rest.
            const uint32_t code = evdevCodeOf(input.ki);
            if (!code || !sink->pressKey(code, !(input.ki.dwFlags & KEYEVENTF_KEYUP)))
                break;
        }
        else
        {
            break;
        }
        ++sent;
    }
    *failed = !sink->flush();
    return sent;
}

// The input of the process's desktop backend on the calling thread, made when first needed and
// again when the process's backend changes.
struct ThreadInput
{
    std::weak_ptr<DesktopBackend> backend;
    std::unique_ptr<InputInjection> injection;
    // When |injection| last kept the display awake; nothing since it was made.
    std::optional<std::chrono::steady_clock::time_point> kept_awake;
    bool failure_logged = false;
};

thread_local ThreadInput t_input;

// Lets the thread's input go; the next use makes a new one.
void dropThreadInjection()
{
    t_input.injection.reset();
    t_input.kept_awake.reset();
}

// The calling thread's input of |backend|; null, with the thread's last error set, when the
// backend has none to give now (logged once until one is had).
InputInjection* threadInjection(const std::shared_ptr<DesktopBackend>& backend)
{
    if (t_input.backend.lock() != backend)
    {
        t_input = ThreadInput();
        t_input.backend = backend;
    }
    if (t_input.injection)
        return t_input.injection.get();
    if (!backend->showsDesktop())
    {
        setSystemError(ENXIO);
        return nullptr;
    }
    if (!backend->supports(DesktopFacility::INPUT_INJECTION))
    {
        if (!t_input.failure_logged)
            LOG(WARNING) << backend->unsupported(DesktopFacility::INPUT_INJECTION);
        t_input.failure_logged = true;
        setSystemError(ENOSYS);
        return nullptr;
    }
    t_input.injection = backend->createInputInjection();
    if (!t_input.injection)
    {
        // The desktop cannot be reached now (its server or compositor is gone): the next input
        // tries again.
        if (!t_input.failure_logged)
            LOG(WARNING) << "The desktop's input cannot be reached";
        t_input.failure_logged = true;
        setSystemError(ENXIO);
        return nullptr;
    }
    t_input.failure_logged = false;
    return t_input.injection.get();
}

// The process's local input blocker, from its desktop backend: one for every thread, so that
// one thread's block another can release; made again when the backend changes (the old one
// lets local input through as it goes). Never destroyed: it is not torn down at exit while
// another thread may still use it.
struct ProcessBlocker
{
    std::mutex lock;
    std::shared_ptr<DesktopBackend> backend;
    std::unique_ptr<LocalInputBlocker> blocker;
    bool unsupported_logged = false;
};

ProcessBlocker& processBlocker()
{
    static ProcessBlocker* const instance = new ProcessBlocker();
    return *instance;
}

} // namespace

uint32_t sendInput(uint32_t count, const INPUT* inputs, int size)
{
    if (!inputs || size != static_cast<int>(sizeof(INPUT)))
    {
        setSystemError(EINVAL);
        return 0;
    }

    std::shared_ptr<DesktopBackend> backend = DesktopBackend::forProcess();
    InputInjection* injection = threadInjection(backend);
    if (!injection)
        return 0;
    VirtualScreen virtual_screen;
    bool failed = false;
    uint32_t sent = sendInputs(injection, &virtual_screen, count, inputs, &failed);
    if (failed)
    {
        // The desktop ended the input (a compositor closes its session, or restarts; an X server
        // went away): a new one takes the inputs from the one that failed on, once; when none can
        // be had, the next input tries again.
        LOG(WARNING) << "The desktop's input failed; starting it again";
        dropThreadInjection();
        forgetVirtualScreen();
        virtual_screen = VirtualScreen();
        if ((injection = threadInjection(backend)))
        {
            failed = false;
            sent += sendInputs(injection, &virtual_screen, count - sent, inputs + sent, &failed);
        }
        if (failed || !injection)
        {
            failed = true;
            dropThreadInjection();
        }
    }

    if (failed)
    {
        setSystemError(EPIPE);
        return 0;
    }
    if (sent < count)
        setSystemError(EINVAL);
    return sent;
}

void releaseThreadInput()
{
    dropThreadInjection();
    t_input.failure_logged = false;
}

bool keepThreadDisplayAwake(bool throttled)
{
    // Injected input asks at every event: once a second is plenty for an idle time that counts
    // in seconds or minutes, and keeps the request (a round trip on X) off the events.
    constexpr auto kKeepAwakeInterval = std::chrono::seconds(1);
    const auto now = std::chrono::steady_clock::now();
    // Nothing is sent, so nothing else is looked at either.
    if (throttled && t_input.kept_awake && now - *t_input.kept_awake < kKeepAwakeInterval)
    {
        return true;
    }

    std::shared_ptr<DesktopBackend> backend = DesktopBackend::forProcess();
    if (!backend->showsDesktop() || !backend->supports(DesktopFacility::INPUT_INJECTION))
    {
        setSystemError(backend->showsDesktop() ? ENOSYS : ENXIO);
        return false;
    }
    // A desktop that shows its facilities in use would show an input started for this alone (a
    // thread that keeps the computer awake while files are worked with injects nothing); the
    // viewers' input, which such a desktop counts as activity, keeps it awake.
    if (backend->showsFacilitiesInUse())
    {
        setSystemError(ENOSYS);
        return false;
    }
    // An input the desktop ended is made again once, as for sendInput.
    for (int attempt = 0; attempt < 2; ++attempt)
    {
        InputInjection* injection = threadInjection(backend);
        if (!injection)
            return false;
        if (injection->keepDisplayAwake())
        {
            t_input.kept_awake = now;
            return true;
        }
        // Still working: the desktop offers no way now (a compositor's input before its first
        // pointer move).
        if (injection->flush())
            break;
        dropThreadInjection();
    }
    setSystemError(EIO);
    return false;
}

uint32_t setThreadExecutionState(uint32_t flags)
{
    thread_local uint32_t state = ES_CONTINUOUS;
    // The display's wake-up is answered at once; the system's keep-awake, asked at every
    // injected event, goes out at most once a second.
    if (flags & (ES_SYSTEM_REQUIRED | ES_DISPLAY_REQUIRED))
    {
        if (!keepThreadDisplayAwake(!(flags & ES_DISPLAY_REQUIRED)))
            return 0;
    }
    const uint32_t previous = state;
    if (flags & ES_CONTINUOUS)
        state = flags;
    return previous;
}

void closeDisplayConnections()
{
    closeDisplayDevices();
    releaseThreadInput();
}

uint32_t mapVirtualKeyW(uint32_t code, uint32_t map_type)
{
    if (map_type != MAPVK_VK_TO_VSC)
        return 0;
    for (const VirtualKeyRow& row : kVirtualKeys)
    {
        if (row.virtual_key == code)
            return row.scan_code;
    }
    return 0;
}

int16_t getKeyState(int virtual_key)
{
    if (virtual_key != static_cast<int>(VK_CAPITAL) && virtual_key != static_cast<int>(VK_NUMLOCK))
        return 0;

    InputInjection* injection = threadInjection(DesktopBackend::forProcess());
    const std::optional<InputInjection::LockKeys> keys =
        injection ? injection->lockKeys() : std::nullopt;
    if (!keys)
        return 0;
    return (virtual_key == static_cast<int>(VK_CAPITAL) ? keys->caps_lock : keys->num_lock) ? 1 : 0;
}

bool blockInput(bool block)
{
    ProcessBlocker& state = processBlocker();
    if (!block)
    {
        // Nothing blocks, so nothing is to be let through: the injector says so before every
        // event, and the backend need not be looked up for it.
        std::scoped_lock lock(state.lock);
        if (!state.blocker)
            return true;
    }
    std::shared_ptr<DesktopBackend> backend = DesktopBackend::forProcess();
    std::scoped_lock lock(state.lock);
    if (state.backend != backend)
    {
        state.blocker.reset();
        state.backend = backend;
        state.unsupported_logged = false;
    }
    if (block && !state.blocker)
        state.blocker = backend->createLocalInputBlocker();
    if (state.blocker)
        return state.blocker->setBlocked(block);
    if (!block)
        return true;
    if (!backend->supports(DesktopFacility::LOCAL_INPUT_BLOCKING) && backend->showsDesktop())
    {
        if (!state.unsupported_logged)
            LOG(WARNING) << backend->unsupported(DesktopFacility::LOCAL_INPUT_BLOCKING);
        state.unsupported_logged = true;
        setSystemError(ENOSYS);
        return false;
    }
    // The desktop that serves blocking (or none at all) cannot be reached.
    setSystemError(ENXIO);
    return false;
}

// Low-level mouse hook -----------------------------------------------------------------------

// Tells the hook's procedure of the local pointer input its desktop backend's watch reports.
struct HookWin final : public LocalInputWatch::Listener
{
    void onLocalPointerInput(const Point& position) final
    {
        MSLLHOOKSTRUCT info;
        info.pt = position;
        info.time = static_cast<uint32_t>(std::chrono::duration_cast<std::chrono::milliseconds>(
                                              std::chrono::steady_clock::now().time_since_epoch())
                                              .count());
        proc(HC_ACTION, WM_MOUSEMOVE, reinterpret_cast<LPARAM>(&info));
    }

    HOOKPROC proc = nullptr;
    DWORD thread_id = 0;
    // Kept while its watch is: a facility may not outlive its backend.
    std::shared_ptr<DesktopBackend> backend;
    std::unique_ptr<LocalInputWatch> watch;
};

HHOOK setWindowsHookExW(int id, HOOKPROC proc, HMODULE /* module */, DWORD thread_id)
{
    if (id != WH_MOUSE_LL || !proc || thread_id != 0)
    {
        setSystemError(EINVAL);
        return nullptr;
    }

    auto hook = std::make_unique<HookWin>();
    hook->proc = proc;
    hook->thread_id = getCurrentThreadId();
    hook->backend = DesktopBackend::forProcess();
    if (!hook->backend->supports(DesktopFacility::LOCAL_INPUT_WATCH))
    {
        LOG(WARNING) << hook->backend->unsupported(DesktopFacility::LOCAL_INPUT_WATCH);
        setSystemError(hook->backend->showsDesktop() ? ENOSYS : ENXIO);
        return nullptr;
    }
    MessageLoop* loop = MessageLoop::current();
    hook->watch =
        hook->backend->createLocalInputWatch(hook.get(), loop ? loop->taskRunner() : nullptr);
    if (!hook->watch)
    {
        setSystemError(ENOSYS);
        return nullptr;
    }
    return hook.release();
}

bool unhookWindowsHookEx(HHOOK hook)
{
    if (!hook || hook->thread_id != getCurrentThreadId())
    {
        setSystemError(EINVAL);
        return false;
    }
    delete hook;
    return true;
}

LRESULT callNextHookEx(HHOOK /* hook */, int /* code */, WPARAM /* wparam */, LPARAM /* lparam */)
{
    // No other hooks are chained here, and the event goes on whatever the hook answers.
    return 0;
}

} // namespace base::win
