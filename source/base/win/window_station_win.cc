#include "base/win/window_station_win.h"

#include <cerrno>
#include <cstdlib>
#include <cwchar>
#include <mutex>
#include <set>
#include <string>
#include <string_view>

#include "base/system_error.h"

namespace base::win {

struct DesktopObject
{
    // Every desktop here is a display's one desktop, whose name is a constant: a view of it costs
    // no allocation (injected input opens the input desktop at every event).
    std::wstring_view name;
    std::string display;
    // Threads whose desktop this is.
    int users = 0;
    // The desktop every thread starts on; it lives as long as the process.
    bool startup = false;
};

namespace {

std::mutex g_desktops_lock;
// Open handles, so that a stale or made-up one is refused instead of followed.
std::set<HDESK>& openDesktops()
{
    static auto* desktops = new std::set<HDESK>();
    return *desktops;
}

std::string processDisplay()
{
    const char* display = std::getenv("DISPLAY");
    return display ? display : "";
}

HDESK startupDesktop()
{
    static HDESK desktop = [] {
        auto* object = new DesktopObject{kDefaultDesktopName, processDisplay(), 0, true};
        std::lock_guard lock(g_desktops_lock);
        openDesktops().insert(object);
        return object;
    }();
    return desktop;
}

// The thread's desktop when it has been set; the startup desktop otherwise.
struct ThreadDesktop
{
    HDESK desktop = nullptr;

    ~ThreadDesktop()
    {
        if (!desktop)
            return;
        std::lock_guard lock(g_desktops_lock);
        --desktop->users;
    }
};

thread_local ThreadDesktop t_desktop;

bool fail(int error)
{
    setSystemError(static_cast<uint32_t>(error));
    return false;
}

} // namespace

HDESK openInputDesktop()
{
    std::string display = processDisplay();
    if (display.empty())
    {
        fail(ENXIO);
        return nullptr;
    }
    auto* object = new DesktopObject{kDefaultDesktopName, std::move(display)};
    std::lock_guard lock(g_desktops_lock);
    openDesktops().insert(object);
    return object;
}

HDESK getThreadDesktop()
{
    return t_desktop.desktop ? t_desktop.desktop : startupDesktop();
}

bool setThreadDesktop(HDESK desktop)
{
    std::lock_guard lock(g_desktops_lock);
    if (!desktop || !openDesktops().count(desktop))
        return fail(EBADF);
    if (t_desktop.desktop)
        --t_desktop.desktop->users;
    ++desktop->users;
    t_desktop.desktop = desktop;
    return true;
}

bool closeDesktop(HDESK desktop)
{
    std::lock_guard lock(g_desktops_lock);
    if (!desktop || !openDesktops().count(desktop))
        return fail(EBADF);
    if (desktop->startup || desktop->users > 0)
        return fail(EBUSY);
    openDesktops().erase(desktop);
    delete desktop;
    return true;
}

bool getDesktopName(HDESK desktop, wchar_t* buffer, uint32_t length)
{
    std::lock_guard lock(g_desktops_lock);
    if (!desktop || !openDesktops().count(desktop))
        return fail(EBADF);
    const size_t needed = (desktop->name.size() + 1) * sizeof(wchar_t);
    if (!buffer || length < needed)
        return fail(ENOBUFS);
    std::wmemcpy(buffer, desktop->name.data(), desktop->name.size());
    buffer[desktop->name.size()] = L'\0';
    return true;
}

} // namespace base::win
