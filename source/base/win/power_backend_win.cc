#include "base/win/power_backend_win.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string_view>

#include "base/logging.h"
#include "base/strings/string_printf.h"
#include "base/system_error.h"
#include "base/win/access_token_win.h"
#include "base/win/login_session_win.h"

namespace base::win {

namespace {

constexpr char kBackendVariable[] = "ORVINTA_POWER_BACKEND";
constexpr char kLogindBackend[] = "logind";
constexpr char kOrdersFile[] = "/var/lib/orvinta/power-orders";

bool fail(int error)
{
    setSystemError(static_cast<uint32_t>(error));
    return false;
}

class PowerBackend
{
public:
    virtual ~PowerBackend() = default;

    virtual bool shutdown(uint32_t timeout_seconds, bool force_apps_closed, bool reboot,
                          uint32_t reason) = 0;
    virtual bool logoff(uint32_t session_id, bool wait) = 0;
    virtual bool disconnect(uint32_t session_id, bool wait) = 0;
    virtual bool lock(uint32_t session_id) = 0;
};

class RecordingPowerBackend final : public PowerBackend
{
public:
    bool shutdown(uint32_t timeout_seconds, bool force_apps_closed, bool reboot,
                  uint32_t reason) final
    {
        return record(stringPrintf("%s\ttimeout=%u\tforce=%d\treason=0x%08x",
                                   reboot ? "reboot" : "shutdown", timeout_seconds,
                                   force_apps_closed ? 1 : 0, reason));
    }

    bool logoff(uint32_t session_id, bool wait) final
    {
        return record(stringPrintf("logoff\tsession=%u\twait=%d", session_id, wait ? 1 : 0));
    }

    bool disconnect(uint32_t session_id, bool wait) final
    {
        return record(stringPrintf("disconnect\tsession=%u\twait=%d", session_id, wait ? 1 : 0));
    }

    bool lock(uint32_t session_id) final
    {
        return record(stringPrintf("lock\tsession=%u", session_id));
    }

private:
    static bool record(const std::string& order)
    {
        LOG(INFO) << "Power order recorded, not carried out: " << order;
        const std::filesystem::path path = recordedPowerOrdersPath();
        std::error_code error;
        std::filesystem::create_directories(path.parent_path(), error);
        if (error)
            return fail(error.value());

        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0)
            return fail(errno);
        const std::string line = order + '\n';
        // One write per line, so that orders of several processes never interleave.
        const bool written =
            ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        const int write_error = errno;
        ::close(fd);
        return written || fail(write_error ? write_error : EIO);
    }
};

// logind's manager on the system bus.
class LogindPowerBackend final : public PowerBackend
{
public:
    bool shutdown(uint32_t /*timeout_seconds*/, bool /*force_apps_closed*/, bool reboot,
                  uint32_t /*reason*/) final
    {
        // Not interactive: no authentication prompt; the caller's rights decide.
        return callManager(reboot ? "Reboot" : "PowerOff", "b", 0);
    }

    bool logoff(uint32_t session_id, bool /*wait*/) final
    {
        std::string name;
        if (!sessionName(session_id, &name))
            return false;
        return callManager("TerminateSession", "s", name.c_str());
    }

    // A local login session has no remote client to let go of while it goes on running.
    bool disconnect(uint32_t /*session_id*/, bool /*wait*/) final { return fail(ENOTSUP); }

    bool lock(uint32_t session_id) final
    {
        std::string name;
        if (!sessionName(session_id, &name))
            return false;
        return callManager("LockSession", "s", name.c_str());
    }

private:
    static bool sessionName(uint32_t session_id, std::string* name)
    {
        if (session_id != kCurrentSession)
        {
            *name = logindSessionName(session_id);
            return true;
        }
        char* own = nullptr;
        int result = sd_pid_get_session(0, &own);
        if (result < 0)
            return fail(-result);
        *name = own;
        std::free(own);
        return true;
    }

    template <typename... Args>
    static bool callManager(const char* method, const char* signature, Args... args)
    {
        sd_bus* bus = nullptr;
        int result = sd_bus_open_system(&bus);
        if (result < 0)
            return fail(-result);
        std::unique_ptr<sd_bus, decltype(&sd_bus_flush_close_unref)> bus_owner(
            bus, &sd_bus_flush_close_unref);

        sd_bus_error error = SD_BUS_ERROR_NULL;
        result = sd_bus_call_method(bus, "org.freedesktop.login1", "/org/freedesktop/login1",
                                    "org.freedesktop.login1.Manager", method, &error, nullptr,
                                    signature, args...);
        if (result < 0)
        {
            LOG(WARNING) << "logind refused " << method << ": "
                         << (error.message ? error.message : "no message");
            sd_bus_error_free(&error);
            return fail(-result);
        }
        sd_bus_error_free(&error);
        return true;
    }
};

PowerBackend& backend()
{
    static PowerBackend* instance = []() -> PowerBackend* {
        const char* choice = std::getenv(kBackendVariable);
        if (choice && std::string_view(choice) == kLogindBackend)
        {
            LOG(INFO) << "Power actions go to logind";
            return new LogindPowerBackend();
        }
        return new RecordingPowerBackend();
    }();
    return *instance;
}

} // namespace

bool initiateSystemShutdownEx(uint32_t timeout_seconds, bool force_apps_closed, bool reboot,
                              uint32_t reason)
{
    uint32_t privilege = 0;
    TokenIdentity identity;
    if (!lookupPrivilegeValue(L"SeShutdownPrivilege", &privilege) ||
        !threadTokenIdentity(&identity))
    {
        return false;
    }
    if (!identity.hasEnabledPrivilege(privilege))
        return fail(EPERM);
    return backend().shutdown(timeout_seconds, force_apps_closed, reboot, reason);
}

bool logoffSession(uint32_t session_id, bool wait)
{
    return backend().logoff(session_id, wait);
}

bool disconnectSession(uint32_t session_id, bool wait)
{
    return backend().disconnect(session_id, wait);
}

bool lockWorkStation()
{
    uint32_t session_id = kCurrentSession;
    if (!processIdToSessionId(::getpid(), &session_id))
        return false;
    return backend().lock(session_id);
}

std::filesystem::path recordedPowerOrdersPath()
{
    const char* root = std::getenv("ORVINTA_ROOT");
    return std::string(root ? root : "") + kOrdersFile;
}

std::vector<std::string> recordedPowerOrders()
{
    std::vector<std::string> orders;
    std::ifstream file(recordedPowerOrdersPath());
    for (std::string line; std::getline(file, line);)
        orders.push_back(line);
    return orders;
}

} // namespace base::win
