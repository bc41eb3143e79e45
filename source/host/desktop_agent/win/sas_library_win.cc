#include "host/desktop_agent/win/sas_library_win.h"

#include "base/logging.h"
#include "base/power_controller_win.h"
#include "base/system_error.h"

#include <cerrno>
#include <mutex>

namespace host::win {

struct SasLibraryWin
{
};

namespace {

struct SasState
{
    std::mutex lock;
    std::function<void(bool)> sink;
    bool library_present = true;
    bool export_present = true;
};

SasState& sasState()
{
    static SasState state;
    return state;
}

void sendSas(int as_user)
{
    LOG(INFO) << "Secure attention sequence requested (as user: " << (as_user != 0) << ")";

    std::function<void(bool)> sink;
    {
        SasState& state = sasState();
        std::scoped_lock lock(state.lock);
        sink = state.sink;
    }
    if (sink)
    {
        sink(as_user != 0);
        return;
    }
    // The sequence hands the screen to the system's own guarded screen, where only the user's
    // credentials lead back: on a Linux desktop that is the session's lock screen. Keys injected
    // instead would run whatever the desktop binds to them (a log-out dialog that logs out when
    // nobody answers, or nothing), or reach the focused window.
    if (base::PowerController::lock())
        LOG(INFO) << "The session is locked for the secure attention sequence";
}

} // namespace

SasModule loadLibraryExW(std::wstring_view name, const void* file, uint32_t flags)
{
    SasState& state = sasState();
    std::scoped_lock lock(state.lock);
    if (name != L"sas.dll" || file || !(flags & LOAD_LIBRARY_SEARCH_SYSTEM32) ||
        !state.library_present)
    {
        base::setSystemError(ENOENT);
        return nullptr;
    }
    static SasLibraryWin library;
    return &library;
}

SendSasFunction getProcAddress(SasModule module, std::string_view name)
{
    SasState& state = sasState();
    std::scoped_lock lock(state.lock);
    if (!module || name != "SendSAS" || !state.export_present)
    {
        base::setSystemError(ENOENT);
        return nullptr;
    }
    return &sendSas;
}

bool freeLibrary(SasModule module)
{
    if (!module)
    {
        base::setSystemError(EINVAL);
        return false;
    }
    return true;
}

void setSasSink(std::function<void(bool as_user)> sink)
{
    SasState& state = sasState();
    std::scoped_lock lock(state.lock);
    state.sink = std::move(sink);
}

void setSasLibraryAvailable(bool library_present, bool export_present)
{
    SasState& state = sasState();
    std::scoped_lock lock(state.lock);
    state.library_present = library_present;
    state.export_present = export_present;
}

} // namespace host::win
