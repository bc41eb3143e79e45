/*
 * Turns a remote viewer's key, mouse and hotkey events into system input for the local desktop.
 * The injector forwards its calls to a shared core, which re-posts a call to the injection thread
 * unless it already runs there. Keys travel as USB HID usages and are looked up in a sorted table
 * that yields scan codes; mouse positions are scaled to absolute coordinates, and button changes
 * come from comparing masks. The core remembers held keys, the last button mask and the last
 * position, so that a final release can undo what is still down. Single key and mouse events first
 * run a preparation step that puts the thread on the desktop receiving input.
 */
#include "host/desktop_agent/win/input_injector_win.h"

#include "base/desktop/win/display_devices_win.h"
#include "base/desktop/win/input_win.h"
#include "base/logging.h"
#include "base/power_controller_win.h"
#include "base/task_runner.h"
#include "base/win/desktop.h"
#include "host/desktop_agent/win/sas_injector.h"

#include <unistd.h>

#include <algorithm>
#include <cwctype>
#include <string_view>
#include <vector>

namespace host {

namespace {

using namespace base::win;

struct UsageRow
{
    uint32_t usage;
    uint32_t scan_code;
};

// USB HID usage (page in the high 16 bits) to PC/AT set-1 make code, 0x100 added for the codes
// sent with the 0xE0 prefix; 0 is no key. Ascending by usage.
constexpr UsageRow kUsageTable[] = {
    {0x000000, 0x000}, {0x010082, 0x15F}, {0x010083, 0x163}, {0x070004, 0x01E}, {0x070005, 0x030},
    {0x070006, 0x02E}, {0x070007, 0x020}, {0x070008, 0x012}, {0x070009, 0x021}, {0x07000A, 0x022},
    {0x07000B, 0x023}, {0x07000C, 0x017}, {0x07000D, 0x024}, {0x07000E, 0x025}, {0x07000F, 0x026},
    {0x070010, 0x032}, {0x070011, 0x031}, {0x070012, 0x018}, {0x070013, 0x019}, {0x070014, 0x010},
    {0x070015, 0x013}, {0x070016, 0x01F}, {0x070017, 0x014}, {0x070018, 0x016}, {0x070019, 0x02F},
    {0x07001A, 0x011}, {0x07001B, 0x02D}, {0x07001C, 0x015}, {0x07001D, 0x02C}, {0x07001E, 0x002},
    {0x07001F, 0x003}, {0x070020, 0x004}, {0x070021, 0x005}, {0x070022, 0x006}, {0x070023, 0x007},
    {0x070024, 0x008}, {0x070025, 0x009}, {0x070026, 0x00A}, {0x070027, 0x00B}, {0x070028, 0x01C},
    {0x070029, 0x001}, {0x07002A, 0x00E}, {0x07002B, 0x00F}, {0x07002C, 0x039}, {0x07002D, 0x00C},
    {0x07002E, 0x00D}, {0x07002F, 0x01A}, {0x070030, 0x01B}, {0x070031, 0x02B}, {0x070032, 0x000},
    {0x070033, 0x027}, {0x070034, 0x028}, {0x070035, 0x029}, {0x070036, 0x033}, {0x070037, 0x034},
    {0x070038, 0x035}, {0x070039, 0x03A}, {0x07003A, 0x03B}, {0x07003B, 0x03C}, {0x07003C, 0x03D},
    {0x07003D, 0x03E}, {0x07003E, 0x03F}, {0x07003F, 0x040}, {0x070040, 0x041}, {0x070041, 0x042},
    {0x070042, 0x043}, {0x070043, 0x044}, {0x070044, 0x057}, {0x070045, 0x058}, {0x070046, 0x137},
    {0x070047, 0x046}, {0x070048, 0x045}, {0x070049, 0x152}, {0x07004A, 0x147}, {0x07004B, 0x149},
    {0x07004C, 0x153}, {0x07004D, 0x14F}, {0x07004E, 0x151}, {0x07004F, 0x14D}, {0x070050, 0x14B},
    {0x070051, 0x150}, {0x070052, 0x148}, {0x070053, 0x145}, {0x070054, 0x135}, {0x070055, 0x037},
    {0x070056, 0x04A}, {0x070057, 0x04E}, {0x070058, 0x11C}, {0x070059, 0x04F}, {0x07005A, 0x050},
    {0x07005B, 0x051}, {0x07005C, 0x04B}, {0x07005D, 0x04C}, {0x07005E, 0x04D}, {0x07005F, 0x047},
    {0x070060, 0x048}, {0x070061, 0x049}, {0x070062, 0x052}, {0x070063, 0x053}, {0x070064, 0x056},
    {0x070065, 0x15D}, {0x070066, 0x15E}, {0x070067, 0x059}, {0x070068, 0x064}, {0x070069, 0x065},
    {0x07006A, 0x066}, {0x07006B, 0x067}, {0x07006C, 0x068}, {0x07006D, 0x069}, {0x07006E, 0x06A},
    {0x07006F, 0x06B}, {0x070070, 0x06C}, {0x070071, 0x06D}, {0x070072, 0x06E}, {0x070073, 0x076},
    {0x070074, 0x000}, {0x070075, 0x13B}, {0x070077, 0x000}, {0x070079, 0x000}, {0x07007A, 0x108},
    {0x07007B, 0x117}, {0x07007C, 0x118}, {0x07007D, 0x10A}, {0x07007E, 0x000}, {0x07007F, 0x120},
    {0x070080, 0x130}, {0x070081, 0x12E}, {0x070085, 0x07E}, {0x070087, 0x073}, {0x070088, 0x070},
    {0x070089, 0x07D}, {0x07008A, 0x079}, {0x07008B, 0x07B}, {0x070090, 0x072}, {0x070091, 0x071},
    {0x070092, 0x078}, {0x070093, 0x077}, {0x070094, 0x000}, {0x0700B6, 0x000}, {0x0700B7, 0x000},
    {0x0700D7, 0x000}, {0x0700E0, 0x01D}, {0x0700E1, 0x02A}, {0x0700E2, 0x038}, {0x0700E3, 0x15B},
    {0x0700E4, 0x11D}, {0x0700E5, 0x036}, {0x0700E6, 0x138}, {0x0700E7, 0x15C}, {0x0C0060, 0x000},
    {0x0C0061, 0x000}, {0x0C006F, 0x000}, {0x0C0070, 0x000}, {0x0C0072, 0x000}, {0x0C0073, 0x000},
    {0x0C0074, 0x000}, {0x0C0075, 0x000}, {0x0C0083, 0x000}, {0x0C008C, 0x000}, {0x0C008D, 0x000},
    {0x0C0094, 0x000}, {0x0C009C, 0x000}, {0x0C009D, 0x000}, {0x0C00B0, 0x000}, {0x0C00B2, 0x000},
    {0x0C00B3, 0x000}, {0x0C00B4, 0x000}, {0x0C00B5, 0x119}, {0x0C00B6, 0x110}, {0x0C00B7, 0x124},
    {0x0C00B8, 0x12C}, {0x0C00CD, 0x122}, {0x0C00CF, 0x000}, {0x0C00E5, 0x000}, {0x0C0183, 0x16D},
    {0x0C0184, 0x000}, {0x0C0186, 0x000}, {0x0C018A, 0x16C}, {0x0C018D, 0x000}, {0x0C018E, 0x000},
    {0x0C0192, 0x121}, {0x0C0194, 0x16B}, {0x0C0196, 0x000}, {0x0C019C, 0x000}, {0x0C019E, 0x000},
    {0x0C019F, 0x000}, {0x0C01A2, 0x000}, {0x0C01A7, 0x000}, {0x0C01AB, 0x000}, {0x0C01AE, 0x000},
    {0x0C01B1, 0x000}, {0x0C01B7, 0x000}, {0x0C0201, 0x000}, {0x0C0203, 0x000}, {0x0C0207, 0x000},
    {0x0C0208, 0x000}, {0x0C0221, 0x165}, {0x0C0223, 0x132}, {0x0C0224, 0x16A}, {0x0C0225, 0x169},
    {0x0C0226, 0x168}, {0x0C0227, 0x167}, {0x0C022A, 0x166}, {0x0C022D, 0x000}, {0x0C022E, 0x000},
    {0x0C0279, 0x000}, {0x0C0289, 0x000}, {0x0C028B, 0x000}, {0x0C028C, 0x000},
};

// Pins the number of rows, so a row lost or doubled in an edit stops the build. It does not check
// the order, which the binary search in scanCodeFromUsage depends on.
static_assert(std::size(kUsageTable) == 209);

// Usages that the code below compares by value: for the secure attention sequence, for the special
// hotkeys and for the one remapped key.
constexpr uint32_t kUsageDelete = 0x07004C;
constexpr uint32_t kUsageLeftControl = 0x0700E0;
constexpr uint32_t kUsageLeftAlt = 0x0700E2;
constexpr uint32_t kUsageRightControl = 0x0700E4;
constexpr uint32_t kUsageRightAlt = 0x0700E6;
constexpr uint32_t kUsageRightGui = 0x0700E7;
constexpr uint32_t kUsageL = 0x07000F;
constexpr uint32_t kUsagePause = 0x070048;
constexpr uint32_t kUsageNonUsHash = 0x070032;
constexpr uint32_t kUsageBackslash = 0x070031;

// With VIRTUALDESK the 0..65535 range spans all monitors together instead of the primary one,
// which is why injectMouseEvent scales by the virtual screen's size. MOUSEEVENTF_MOVE is left out
// on purpose: it is added only when the pointer has to move.
constexpr uint32_t kAbsoluteFlags = MOUSEEVENTF_ABSOLUTE | MOUSEEVENTF_VIRTUALDESK;

// The id is read once, on the first call, and attached to mouse input only; keyboard input keeps a
// zero there.
uintptr_t extraInfo()
{
    static const uintptr_t process_id = static_cast<uintptr_t>(::getpid());
    return process_id;
}

// Fills in one input without sending it, so that callers can batch several. Value-initialising the
// ki member zeroes its time and extra information; a zero time lets the system stamp the event
// itself. The flags decide which of the two codes counts: with KEYEVENTF_SCANCODE it is the scan
// code, otherwise the virtual key.
INPUT keyboardInput(uint16_t virtual_key, uint16_t scan, uint32_t flags)
{
    INPUT input;
    input.type = INPUT_KEYBOARD;
    input.ki = KEYBDINPUT();
    input.ki.wVk = virtual_key;
    input.ki.wScan = scan;
    input.ki.dwFlags = flags;
    return input;
}

// Splits a table code into the byte and the flag that the system expects: 0x11D (right Ctrl)
// becomes scan 0x1D with KEYEVENTF_EXTENDEDKEY, while 0x01D (left Ctrl) becomes the same byte
// without it. Dropping the flag would turn the right key into the left one. A failed send is only
// logged, so the callers carry on with their bookkeeping.
void sendKeyboardScancode(uint32_t scan_code, uint32_t flags)
{
    uint16_t scan = 0;
    if (!(flags & KEYEVENTF_UNICODE))
    {
        scan = static_cast<uint16_t>(scan_code & 0xFF);
        if (scan_code & 0xFF00)
            flags |= KEYEVENTF_EXTENDEDKEY;
    }
    INPUT input = keyboardInput(0, scan, flags);
    if (sendInput(1, &input, sizeof(INPUT)) != 1)
        PLOG(WARNING) << "SendInput failed";
}

// Used for keys meant by their function, such as the lock keys, and not by their place on the
// keyboard. The mapped scan code goes along for programs that read it, but without
// KEYEVENTF_SCANCODE the virtual key is what identifies the key.
void sendKeyboardVirtualKey(uint16_t virtual_key, uint32_t flags)
{
    INPUT input = keyboardInput(
        virtual_key, static_cast<uint16_t>(mapVirtualKeyW(virtual_key, MAPVK_VK_TO_VSC)), flags);
    if (sendInput(1, &input, sizeof(INPUT)) != 1)
        PLOG(WARNING) << "SendInput failed";
}

// Takes coordinates already scaled to 0..65535. They have an effect only when the flags hold
// MOUSEEVENTF_MOVE; the data is a wheel distance or an X button number, depending on the flags.
void sendMouseInput(int32_t x, int32_t y, uint32_t data, uint32_t flags)
{
    INPUT input;
    input.type = INPUT_MOUSE;
    input.mi.dx = x;
    input.mi.dy = y;
    input.mi.mouseData = data;
    input.mi.dwFlags = flags;
    input.mi.dwExtraInfo = extraInfo();
    if (sendInput(1, &input, sizeof(INPUT)) != 1)
        PLOG(WARNING) << "SendInput failed";
}

bool equalsIgnoreCase(std::wstring_view a, std::wstring_view b)
{
    // The lengths are compared first because this form of std::equal reads as many characters from
    // the second range as the first one has.
    return a.size() == b.size() &&
           std::equal(a.begin(), a.end(), b.begin(), [](wchar_t x, wchar_t y) {
               return std::towlower(static_cast<wint_t>(x)) == std::towlower(static_cast<wint_t>(y));
           });
}

// Matches the whole list in the given order: Right GUI then L matches {Right GUI, L}, but L then
// Right GUI does not and is sent as an ordinary hotkey. The size test also keeps std::equal from
// reading past the event's keys.
bool keysAre(const proto::HotkeyEvent& event, std::initializer_list<uint32_t> keys)
{
    return static_cast<size_t>(event.keys_size()) == keys.size() &&
           std::equal(keys.begin(), keys.end(), event.keys().begin());
}

} // namespace

// static
uint32_t InputInjectorWin::scanCodeFromUsage(uint32_t usage)
{
    // The table gives this usage no code of its own, so it borrows the backslash key's: 0x070032
    // is looked up as 0x070031 and yields 0x02B.
    if (usage == kUsageNonUsHash)
        usage = kUsageBackslash;

    // Finds the first row whose usage is not below the wanted one, which may be a different usage:
    // 0x070076 has no row and stops at 0x070077.
    const auto* end = std::end(kUsageTable);
    const auto* row = std::lower_bound(
        std::begin(kUsageTable), end, usage,
        [](const UsageRow& row, uint32_t value) { return row.usage < value; });
    // The end test must come first, since a usage above the last row, such as 0xFFFFFFFF, leaves
    // no row to read.
    if (row == end || row->usage != usage)
        return 0;
    return row->scan_code;
}

// The core is set up in two steps because initThreadDesktop calls shared_from_this, which works
// only once a shared_ptr owns the object and so cannot be used in the core's own constructor.
InputInjectorWin::InputInjectorWin(std::shared_ptr<base::TaskRunner> task_runner)
{
    LOG(INFO) << "Ctor";
    core_ = std::make_shared<Core>(std::move(task_runner));
    core_->initThreadDesktop();
}

// The posted shutdown task holds a share of the core, so the core outlives this object until the
// held keys and buttons have been released on the injection thread.
InputInjectorWin::~InputInjectorWin()
{
    core_->shutdown();
}

void InputInjectorWin::setBlockInput(bool enable)
{
    core_->setBlockInput(enable);
}

void InputInjectorWin::setScreenOffset(const base::Point& offset)
{
    core_->setScreenOffset(offset);
}

void InputInjectorWin::injectKeyEvent(const proto::KeyEvent& event)
{
    core_->injectKeyEvent(event);
}

void InputInjectorWin::injectMouseEvent(const proto::MouseEvent& event)
{
    core_->injectMouseEvent(event);
}

void InputInjectorWin::injectHotkeyEvent(const proto::HotkeyEvent& event)
{
    core_->injectHotkeyEvent(event);
}

void InputInjectorWin::releaseAll()
{
    core_->releaseAll();
}

InputInjectorWin::Core::Core(std::shared_ptr<base::TaskRunner> task_runner)
    : task_runner_(std::move(task_runner))
{}

InputInjectorWin::Core::~Core()
{
    // shutdown() ran before the last reference went.
    CHECK(pressed_keys_.empty());
}

// Gives the injection thread its desktop scope, then checks whether the desktop it is on belongs
// to the screen saver. If the name cannot be read, the scope stays in place and only the wake-up
// is skipped.
void InputInjectorWin::Core::initThreadDesktop()
{
    if (!task_runner_->belongsToCurrentThread())
    {
        task_runner_->postTask([self = shared_from_this()]() { self->initThreadDesktop(); });
        return;
    }

    desktop_scope_.reset();
    desktop_scope_.emplace();

    base::Desktop desktop = base::Desktop::threadDesktop();
    // The buffer is 200 bytes whatever the width of wchar_t (100 characters of 2 bytes, 50 of 4),
    // and the size handed to name() is in bytes, not characters.
    wchar_t name[200 / sizeof(wchar_t)] = {};
    if (!desktop.name(name, sizeof(name)))
    {
        LOG(WARNING) << "Unable to get name of desktop";
        return;
    }

    if (equalsIgnoreCase(name, L"Screen-saver"))
    {
        // A key wakes the screen saver.
        sendKeyboardVirtualKey(VK_SPACE, 0);
        sendKeyboardVirtualKey(VK_SPACE, KEYEVENTF_KEYUP);
    }
}

// Clearing the held keys here is what lets the check in the core's destructor pass.
void InputInjectorWin::Core::shutdown()
{
    if (!task_runner_->belongsToCurrentThread())
    {
        task_runner_->postTask([self = shared_from_this()]() { self->shutdown(); });
        return;
    }
    releaseAll();
}

void InputInjectorWin::Core::setBlockInput(bool enable)
{
    if (!task_runner_->belongsToCurrentThread())
    {
        task_runner_->postTask([this, enable]() { setBlockInput(enable); });
        return;
    }
    // Moves the thread to the input desktop before the setting changes. The call still applies the
    // old value; the new one is stored and applied right after, and prepareInput repeats it before
    // later key and mouse events.
    prepareInput();
    block_input_ = enable;
    blockInput(block_input_);
}

void InputInjectorWin::Core::setScreenOffset(const base::Point& offset)
{
    if (!task_runner_->belongsToCurrentThread())
    {
        task_runner_->postTask([this, offset]() { setScreenOffset(offset); });
        return;
    }
    // Takes effect with the next mouse event; the pointer does not move by itself.
    screen_offset_ = offset;
}

// Updates the list of held keys, handles Ctrl+Alt+Del apart, brings the lock keys in line with the
// viewer's and then sends the key by scan code, so the local keyboard layout decides which
// character it types.
void InputInjectorWin::Core::injectKeyEvent(const proto::KeyEvent& event)
{
    if (!task_runner_->belongsToCurrentThread())
    {
        task_runner_->postTask([this, event]() { injectKeyEvent(event); });
        return;
    }

    const uint32_t usage = event.usb_keycode();
    const bool pressed = event.flags() & proto::KeyEvent::PRESSED;
    if (pressed)
    {
        // Inserted before the scan code is looked up, so a key without one is also held until its
        // release. A repeated press leaves the set as it is but is still sent, so auto-repeat
        // works and one release ends it.
        pressed_keys_.insert(usage);

        // Either side counts for each modifier, so right Ctrl with left Alt and Delete is
        // recognised as well.
        const bool control = pressed_keys_.contains(kUsageLeftControl) ||
                             pressed_keys_.contains(kUsageRightControl);
        const bool alt =
            pressed_keys_.contains(kUsageLeftAlt) || pressed_keys_.contains(kUsageRightAlt);
        // The secure attention sequence cannot be produced with ordinary injected input, so it
        // takes its own route and the Delete press is not sent. Delete stays in the list of held
        // keys, so its later release is found there and sent as a normal key-up.
        if (usage == kUsageDelete && control && alt)
        {
            LOG(INFO) << "CTRL+ALT+DEL detected";
            injectSAS();
            return;
        }
    }
    else
    {
        // A release goes out only for a key whose press came through here, so a stray release from
        // the viewer does not lift a key that the local user is holding.
        auto it = pressed_keys_.find(usage);
        if (it == pressed_keys_.end())
        {
            LOG(INFO) << "No pressed key in the list";
            return;
        }
        pressed_keys_.erase(it);
    }

    const uint32_t scan_code = scanCodeFromUsage(usage);
    if (!scan_code)
    {
        LOG(WARNING) << "Invalid key code: " << usage;
        return;
    }

    prepareInput();

    // The viewer's lock state comes with each event, and a differing local state is toggled by a
    // full tap before the key itself. With Caps Lock on here and off at the viewer, pressing A
    // gives Caps Lock down, Caps Lock up, A down; the release of A then finds the states equal and
    // adds no tap. The taps do not enter the list of held keys, as they are complete in
    // themselves.
    const bool caps_lock = getKeyState(VK_CAPITAL) != 0;
    if (caps_lock != static_cast<bool>(event.flags() & proto::KeyEvent::CAPSLOCK))
    {
        sendKeyboardVirtualKey(VK_CAPITAL, 0);
        sendKeyboardVirtualKey(VK_CAPITAL, KEYEVENTF_KEYUP);
    }

    const bool num_lock = getKeyState(VK_NUMLOCK) != 0;
    if (num_lock != static_cast<bool>(event.flags() & proto::KeyEvent::NUMLOCK))
    {
        sendKeyboardVirtualKey(VK_NUMLOCK, 0);
        sendKeyboardVirtualKey(VK_NUMLOCK, KEYEVENTF_KEYUP);
    }

    sendKeyboardScancode(scan_code, KEYEVENTF_SCANCODE | (pressed ? 0 : KEYEVENTF_KEYUP));
}

// Sends one input that combines the move, the button changes and the wheel. Both back and forward
// changing in the same event is the case that takes two inputs.
void InputInjectorWin::Core::injectMouseEvent(const proto::MouseEvent& event)
{
    if (!task_runner_->belongsToCurrentThread())
    {
        task_runner_->postTask([this, event]() { injectMouseEvent(event); });
        return;
    }

    prepareInput();

    const int32_t width = getSystemMetrics(SM_CXVIRTUALSCREEN);
    const int32_t height = getSystemMetrics(SM_CYVIRTUALSCREEN);
    // A size of 1 would make the divisor below zero, and a size of 0 would give std::clamp an
    // upper bound under its lower one. Returning here leaves the last mask and position untouched,
    // so a button change in the dropped event still counts as a change when the next event comes.
    if (width < 2 || height < 2)
    {
        LOG(WARNING) << "Invalid screen size: Size(" << width << " " << height << ")";
        return;
    }

    // In 64 bits and clamped to the screen, so that no position from the viewer can wrap.
    const int64_t pixel_x = std::clamp<int64_t>(
        int64_t{event.x()} + screen_offset_.x(), 0, int64_t{width} - 1);
    const int64_t pixel_y = std::clamp<int64_t>(
        int64_t{event.y()} + screen_offset_.y(), 0, int64_t{height} - 1);
    // Maps pixel 0 to 0 and the last pixel to 65535, rounding down. On a 1920 pixel wide screen x
    // = 100 gives 100 * 65535 / 1919 = 3415, and x = 5000 is first clamped to 1919 and gives
    // 65535.
    const base::Point position(static_cast<int32_t>(pixel_x * 65535 / (width - 1)),
                               static_cast<int32_t>(pixel_y * 65535 / (height - 1)));

    uint32_t flags = kAbsoluteFlags;
    uint32_t data = 0;
    // Without the move flag the coordinates are ignored, so a click or a scroll at an unchanged
    // position acts where the pointer stands.
    if (position != last_position_)
    {
        flags |= MOUSEEVENTF_MOVE;
        last_position_ = position;
    }

    const uint32_t mask = event.mask();
    // The viewer sends the state of the buttons, not their transitions, and the XOR finds what
    // differs. If the last mask was LEFT and the new one is RIGHT, both bits are set here: left
    // goes up and right goes down within the same input.
    const uint32_t changed = mask ^ last_button_mask_;
    // With swapped buttons the system exchanges left and right of injected input too. Exchanging
    // them here first cancels that out, so the viewer's left button stays the primary one for
    // applications.
    const bool swapped = getSystemMetrics(SM_SWAPBUTTON) != 0;

    if (changed & proto::MouseEvent::LEFT_BUTTON)
    {
        const bool down = mask & proto::MouseEvent::LEFT_BUTTON;
        if (swapped)
            flags |= down ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_RIGHTUP;
        else
            flags |= down ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP;
    }
    if (changed & proto::MouseEvent::MIDDLE_BUTTON)
    {
        const bool down = mask & proto::MouseEvent::MIDDLE_BUTTON;
        flags |= down ? MOUSEEVENTF_MIDDLEDOWN : MOUSEEVENTF_MIDDLEUP;
    }
    if (changed & proto::MouseEvent::RIGHT_BUTTON)
    {
        const bool down = mask & proto::MouseEvent::RIGHT_BUTTON;
        if (swapped)
            flags |= down ? MOUSEEVENTF_LEFTDOWN : MOUSEEVENTF_LEFTUP;
        else
            flags |= down ? MOUSEEVENTF_RIGHTDOWN : MOUSEEVENTF_RIGHTUP;
    }
    if (changed & proto::MouseEvent::BACK_BUTTON)
    {
        const bool down = mask & proto::MouseEvent::BACK_BUTTON;
        if (changed & proto::MouseEvent::FORWARD_BUTTON)
        {
            // One input carries the state of one X button only: the back button's change goes
            // first on its own, or its release (or press) would be lost.
            sendMouseInput(position.x(), position.y(), XBUTTON1,
                           kAbsoluteFlags | (down ? MOUSEEVENTF_XDOWN : MOUSEEVENTF_XUP));
        }
        else
        {
            flags |= down ? MOUSEEVENTF_XDOWN : MOUSEEVENTF_XUP;
            data = XBUTTON1;
        }
    }
    if (changed & proto::MouseEvent::FORWARD_BUTTON)
    {
        const bool down = mask & proto::MouseEvent::FORWARD_BUTTON;
        flags |= down ? MOUSEEVENTF_XDOWN : MOUSEEVENTF_XUP;
        data = XBUTTON2;
    }

    // Tests the mask and not the changed bits, because a wheel bit stands for a notch and not for
    // a held state: two events in a row with WHEEL_UP scroll twice. If both bits are set, up wins.
    if (mask & proto::MouseEvent::WHEEL_UP)
    {
        flags |= MOUSEEVENTF_WHEEL;
        data = static_cast<uint32_t>(WHEEL_DELTA);
    }
    else if (mask & proto::MouseEvent::WHEEL_DOWN)
    {
        flags |= MOUSEEVENTF_WHEEL;
        // The field is unsigned but read as signed for the wheel, so -120 is passed as 0xFFFFFF88.
        data = static_cast<uint32_t>(-WHEEL_DELTA);
    }

    sendMouseInput(position.x(), position.y(), data, flags);
    last_button_mask_ = mask;
}

// Sends a whole combination at once. Three exact key lists have their own handling; the others are
// pressed in the given order and released in reverse. The keys do not enter the list of held keys,
// since each press is sent together with its release.
void InputInjectorWin::Core::injectHotkeyEvent(const proto::HotkeyEvent& event)
{
    if (!task_runner_->belongsToCurrentThread())
    {
        task_runner_->postTask([this, event]() { injectHotkeyEvent(event); });
        return;
    }

    const size_t count = static_cast<size_t>(event.keys_size());
    if (!count)
        return;

    if (keysAre(event, {kUsageRightGui, kUsageL}))
    {
        base::PowerController::lock();
        return;
    }

    if (keysAre(event, {kUsageRightGui, kUsagePause}))
    {
        // Sent by virtual key, with the left Windows key standing in for the right one that the
        // viewer names.
        const INPUT inputs[] = {
            keyboardInput(VK_LWIN, 0, 0),
            keyboardInput(VK_PAUSE, 0, 0),
            keyboardInput(VK_PAUSE, 0, KEYEVENTF_KEYUP),
            keyboardInput(VK_LWIN, 0, KEYEVENTF_KEYUP),
        };
        if (sendInput(4, inputs, sizeof(INPUT)) < 4)
            PLOG(INFO) << "Win+Pause failed";
        return;
    }

    if (keysAre(event, {kUsageLeftControl, kUsageLeftAlt, kUsageDelete}))
    {
        LOG(INFO) << "CTRL+ALT+DEL detected";
        injectSAS();
        return;
    }

    // Presses fill the first half from the front and releases the second half from the back. For
    // two keys, key 0 takes slots 0 and 3 and key 1 takes slots 1 and 2, so the key pressed first
    // is released last.
    std::vector<INPUT> inputs(count * 2);
    for (size_t i = 0; i < count; ++i)
    {
        const uint32_t scan_code = scanCodeFromUsage(event.keys(static_cast<int>(i)));
        // Nothing has been sent at this point, so one key without a scan code drops the whole
        // hotkey and leaves no modifier stuck down.
        if (!scan_code)
            return;

        uint32_t flags = KEYEVENTF_SCANCODE;
        if (scan_code & 0xFF00)
            flags |= KEYEVENTF_EXTENDEDKEY;
        inputs[i] = keyboardInput(0, static_cast<uint16_t>(scan_code), flags);
        inputs[count * 2 - 1 - i] =
            keyboardInput(0, static_cast<uint16_t>(scan_code), flags | KEYEVENTF_KEYUP);
    }

    // One call for the whole batch keeps other input from getting in between the keys. The return
    // value is the number of events accepted, so fewer than asked for counts as a failure.
    if (sendInput(static_cast<uint32_t>(inputs.size()), inputs.data(), sizeof(INPUT)) <
        inputs.size())
    {
        PLOG(INFO) << "Hotkey SendInput failed";
    }
}

// Lifts what the viewer still holds, keys first in ascending order of usage and then buttons. Both
// records are emptied, so a second call sends nothing.
void InputInjectorWin::Core::releaseAll()
{
    if (!task_runner_->belongsToCurrentThread())
    {
        task_runner_->postTask([this]() { releaseAll(); });
        return;
    }

    for (uint32_t usage : pressed_keys_)
    {
        const uint32_t scan_code = scanCodeFromUsage(usage);
        if (scan_code)
            sendKeyboardScancode(scan_code, KEYEVENTF_SCANCODE | KEYEVENTF_KEYUP);
        else
            LOG(WARNING) << "Invalid key code: " << usage;
    }
    pressed_keys_.clear();

    if (last_button_mask_)
    {
        // The swap is applied as in injectMouseEvent; otherwise the release would go to the other
        // button and the pressed one would stay down.
        const bool swapped = getSystemMetrics(SM_SWAPBUTTON) != 0;
        uint32_t flags = kAbsoluteFlags;
        uint32_t data = 0;
        if (last_button_mask_ & proto::MouseEvent::LEFT_BUTTON)
            flags |= swapped ? MOUSEEVENTF_RIGHTUP : MOUSEEVENTF_LEFTUP;
        if (last_button_mask_ & proto::MouseEvent::MIDDLE_BUTTON)
            flags |= MOUSEEVENTF_MIDDLEUP;
        if (last_button_mask_ & proto::MouseEvent::RIGHT_BUTTON)
            flags |= swapped ? MOUSEEVENTF_LEFTUP : MOUSEEVENTF_RIGHTUP;
        if (last_button_mask_ & proto::MouseEvent::BACK_BUTTON)
        {
            if (last_button_mask_ & proto::MouseEvent::FORWARD_BUTTON)
            {
                // Its own input, as in injectMouseEvent: one input releases one X button.
                sendMouseInput(last_position_.x(), last_position_.y(), XBUTTON1,
                               kAbsoluteFlags | MOUSEEVENTF_XUP);
            }
            else
            {
                flags |= MOUSEEVENTF_XUP;
                data = XBUTTON1;
            }
        }
        if (last_button_mask_ & proto::MouseEvent::FORWARD_BUTTON)
        {
            flags |= MOUSEEVENTF_XUP;
            data = XBUTTON2;
        }
        // Carries no move flag, so the buttons come up without shifting the pointer.
        sendMouseInput(last_position_.x(), last_position_.y(), data, flags);
        last_button_mask_ = 0;
    }
}

// Runs before key and mouse input, since the desktop that receives input can change at any time,
// for example when the lock screen or an elevation prompt appears, and input sent from a thread on
// another desktop does not reach it.
void InputInjectorWin::Core::prepareInput()
{
    DCHECK(task_runner_->belongsToCurrentThread());
    // Applied again on each call because Windows lifts the block by itself when Ctrl+Alt+Del is
    // pressed.
    blockInput(block_input_);

    // The thread switches only when the input desktop could be opened and differs from its current
    // one; otherwise it stays where it is. The scope is empty until initThreadDesktop has run,
    // hence the test for it.
    base::Desktop input_desktop = base::Desktop::inputDesktop();
    if (input_desktop.isValid() && desktop_scope_ && !desktop_scope_->isSame(input_desktop))
        desktop_scope_->assign(input_desktop);

    // Without ES_CONTINUOUS this only restarts the system's idle timer, so the machine stays awake
    // while the viewer is active and may sleep again once the input stops.
    setThreadExecutionState(ES_SYSTEM_REQUIRED);
}

} // namespace host
