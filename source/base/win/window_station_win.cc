#include "base/win/window_station_win.h"

#include <algorithm>
#include <cerrno>
#include <cwchar>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "base/environment.h"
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

// Open handles, so that a stale or made-up one is refused instead of followed. Guarded by
// g_desktops_lock. A process holds a few at a time (its startup desktop, the desktops threads
// were set to, the input desktop opened around each injected event), so a list serves better than
// a tree; and the objects of closed handles are kept for the next open, so that the open and the
// close around every injected event cost no allocation.
class DesktopTable
{
public:
    bool contains(HDESK desktop) const
    {
        return desktop && std::find(open_.begin(), open_.end(), desktop) != open_.end();
    }

    HDESK open(std::string display, bool startup)
    {
        std::unique_ptr<DesktopObject> object;
        if (spare_.empty())
        {
            object = std::make_unique<DesktopObject>();
        }
        else
        {
            object = std::move(spare_.back());
            spare_.pop_back();
        }
        *object = DesktopObject{kDefaultDesktopName, std::move(display), 0, startup};
        open_.push_back(object.get());
        return object.release();
    }

    // |desktop| is open.
    void close(HDESK desktop)
    {
        open_.erase(std::find(open_.begin(), open_.end(), desktop));
        std::unique_ptr<DesktopObject> object(desktop);
        if (spare_.size() < kSpareObjects)
            spare_.push_back(std::move(object));
    }

private:
    // Enough for the input desktops of the few threads that inject input at once.
    static constexpr size_t kSpareObjects = 4;

    std::vector<HDESK> open_;
    std::vector<std::unique_ptr<DesktopObject>> spare_;
};

std::mutex g_desktops_lock;

DesktopTable& desktops()
{
    // Never destroyed: threads may still close their handles while the process exits.
    static auto* table = new DesktopTable();
    return *table;
}

std::string processDisplay()
{
    const char* display = displayVariable();
    return display ? display : "";
}

HDESK startupDesktop()
{
    static HDESK desktop = [] {
        std::lock_guard lock(g_desktops_lock);
        return desktops().open(processDisplay(), true);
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

} // namespace

HDESK openInputDesktop()
{
    std::string display = processDisplay();
    if (display.empty())
    {
        failWithSystemError(ENXIO);
        return nullptr;
    }
    std::lock_guard lock(g_desktops_lock);
    return desktops().open(std::move(display), false);
}

HDESK getThreadDesktop()
{
    return t_desktop.desktop ? t_desktop.desktop : startupDesktop();
}

bool setThreadDesktop(HDESK desktop)
{
    std::lock_guard lock(g_desktops_lock);
    if (!desktops().contains(desktop))
        return failWithSystemError(EBADF);
    if (t_desktop.desktop)
        --t_desktop.desktop->users;
    ++desktop->users;
    t_desktop.desktop = desktop;
    return true;
}

bool closeDesktop(HDESK desktop)
{
    std::lock_guard lock(g_desktops_lock);
    if (!desktops().contains(desktop))
        return failWithSystemError(EBADF);
    if (desktop->startup || desktop->users > 0)
        return failWithSystemError(EBUSY);
    desktops().close(desktop);
    return true;
}

bool getDesktopName(HDESK desktop, wchar_t* buffer, uint32_t length)
{
    std::lock_guard lock(g_desktops_lock);
    if (!desktops().contains(desktop))
        return failWithSystemError(EBADF);
    const size_t needed = (desktop->name.size() + 1) * sizeof(wchar_t);
    if (!buffer || length < needed)
        return failWithSystemError(ENOBUFS);
    std::wmemcpy(buffer, desktop->name.data(), desktop->name.size());
    buffer[desktop->name.size()] = L'\0';
    return true;
}

} // namespace base::win
