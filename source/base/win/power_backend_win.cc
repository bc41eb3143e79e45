/*
 * Carries out or records the system's power and session orders. Each public order function asks
 * backend() for a fresh PowerBackend, makes one call on it and lets it go, so no connection or
 * choice outlives an order. One backend turns the order into a call on logind's manager over the
 * system bus; the other appends it as a text line to a file that recordedPowerOrders reads back. A
 * shutdown also has to pass a privilege check before any backend is chosen. Failing paths mostly
 * return through failWithSystemError, which leaves the error code for the caller.
 */
#include "base/win/power_backend_win.h"

#include <fcntl.h>
#include <systemd/sd-bus.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string_view>
#include <utility>

#include "base/logging.h"
#include "base/strings/string_printf.h"
#include "base/system_error.h"
#include "base/win/access_token_win.h"
#include "base/win/login_session_win.h"
#include "base/win/system_bus.h"

namespace base::win {

namespace {

constexpr char kBackendVariable[] = "ORVINTA_POWER_BACKEND";
constexpr char kLogindBackend[] = "logind";
constexpr char kRecordingBackend[] = "recording";
constexpr char kOrdersFile[] = "/var/lib/orvinta/power-orders";

// Boot loader entries that start a reduced system carry one of these words in their id (the
// distributions' "rescue" and "recovery mode" entries, a "safe mode" entry made by hand).
constexpr std::string_view kSafeEntryWords[] = {"safe", "rescue", "recovery"};

using MessagePointer = std::unique_ptr<sd_bus_message, decltype(&sd_bus_message_unref)>;

// Lowers the id and looks for each word anywhere in it, so "Fedora-Rescue.conf" becomes
// "fedora-rescue.conf" and matches "rescue". Enabling picks an entry with this test and disabling
// recognizes a pending one with it, so both must go on using the same rule.
bool isSafeModeEntry(std::string_view entry)
{
    std::string lower(entry);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // a plain char can hold for non-ASCII bytes.
    for (char& c : lower)
        c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    for (std::string_view word : kSafeEntryWords)
    {
        if (lower.find(word) != std::string::npos)
            return true;
    }
    return false;
}

// The orders both backends must answer. A backend is owned through a pointer to this type, hence
// the virtual destructor.
class PowerBackend
{
public:
    virtual ~PowerBackend() = default;

    virtual bool shutdown(uint32_t timeout_seconds, bool force_apps_closed, bool reboot,
                          uint32_t reason) = 0;
    virtual bool logoff(uint32_t session_id, bool wait) = 0;
    virtual bool disconnect(uint32_t session_id, bool wait) = 0;
    virtual bool lock(uint32_t session_id) = 0;
    virtual bool safeModeBootEntry(bool enable) = 0;
};

// Formats each order as one line of tab-separated fields and hands it to record(). The field names
// and their order are what readers of the file see, so a change here changes the file format.
class RecordingPowerBackend final : public PowerBackend
{
public:
    // |why|: the reason no real backend is used, for the log.
    explicit RecordingPowerBackend(std::string why) : why_(std::move(why)) {}

    // For example, a restart with a timeout of 30, forced, with reason 0 gives the fields
    // "reboot", "timeout=30", "force=1" and "reason=0x00000000".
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

    // The one order that does not go through record(): no line is added to the orders file, and
    // disabling is not logged either.
    bool safeModeBootEntry(bool enable) final
    {
        // The boot configuration editor keeps the record of the safe-mode switch.
        if (enable)
            LOG(INFO) << "No boot loader is asked for a safe-mode boot (" << why_ << ")";
        return true;
    }

private:
    bool record(const std::string& order)
    {
        LOG(INFO) << "Power order recorded, not carried out (" << why_ << "): " << order;
        const std::filesystem::path path = recordedPowerOrdersPath();
        std::error_code error;
        // The error code is tested rather than the return value, because create_directories also
        // returns false when the directory is already there.
        std::filesystem::create_directories(path.parent_path(), error);
        if (error)
            return failWithSystemError(error.value());

        // O_APPEND puts each write at the current end of the file, which the single write below
        // relies on when several processes record at once. O_NOFOLLOW makes the open fail if the
        // last path component is a symbolic link.
        int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0644);
        if (fd < 0)
            return failWithSystemError(errno);
        const std::string line = order + '\n';
        // One write per line, so that orders of several processes never interleave.
        const bool written =
            ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size());
        // Saved before close, which may change errno.
        const int write_error = errno;
        ::close(fd);
        return written || failWithSystemError(write_error ? write_error : EIO);
    }

    std::string why_;
};

// logind's manager on the system bus; one connection per order.
class LogindPowerBackend final : public PowerBackend
{
public:
    // The timeout, the force flag and the reason have no place in logind's calls and are dropped,
    // so the order takes effect without the requested delay.
    bool shutdown(uint32_t /*timeout_seconds*/, bool /*force_apps_closed*/, bool reboot,
                  uint32_t /*reason*/) final
    {
        // Not interactive: no authentication prompt; the caller's rights decide.
        return callManager(reboot ? "Reboot" : "PowerOff", nullptr, "b", 0);
    }

    // Returns once logind has answered the call; |wait| is ignored, so the session's processes may
    // still be ending.
    bool logoff(uint32_t session_id, bool /*wait*/) final
    {
        std::string name;
        if (!sessionName(session_id, &name))
            return false;
        return callManager("TerminateSession", nullptr, "s", name.c_str());
    }

    // A local session has no remote client to let go of; locked, it runs on for its user alone.
    bool disconnect(uint32_t session_id, bool /*wait*/) final { return lock(session_id); }

    // logind passes the request on to the session as a signal, so success means that the request
    // was accepted, not that the screen is already locked.
    bool lock(uint32_t session_id) final
    {
        std::string name;
        if (!sessionName(session_id, &name))
            return false;
        return callManager("LockSession", nullptr, "s", name.c_str());
    }

    // Uses one connection for all its calls. Enabling goes in steps, each of which can end the
    // order: ask whether one-shot entries are possible, list the entries, pick one, then set it.
    // Nothing is changed before the last step.
    bool safeModeBootEntry(bool enable) final
    {
        int error = 0;
        SystemBus bus = openSystemBus(&error);
        if (!bus)
        {
            LOG(WARNING) << "Unable to open the system bus: "
                         << systemErrorText(static_cast<uint32_t>(error));
            return failWithSystemError(error);
        }
        if (!enable)
        {
            // Withdrawn only when it is the request made here; another one-shot entry stays.
            std::string pending;
            // A property that cannot be read counts as nothing to withdraw, so disabling still
            // succeeds where logind or the boot loader offers no such entry.
            if (!readStringProperty(bus.get(), "RebootToBootLoaderEntry", &pending) ||
                !isSafeModeEntry(pending))
            {
                return true;
            }
            return callManager(bus.get(), "SetRebootToBootLoaderEntry", nullptr, "s", "");
        }

        sd_bus_message* reply = nullptr;
        if (!callManager(bus.get(), "CanRebootToBootLoaderEntry", &reply, ""))
            return false;
        // Owns the reply on every return from here on. |answer| points into the message, so the
        // message has to live until the warning below has been written.
        MessagePointer reply_owner(reply, &sd_bus_message_unref);
        const char* answer = nullptr;
        // Only a plain "yes" goes on. logind can also answer "challenge", when authentication
        // would be needed, and that is refused here like a "no".
        if (sd_bus_message_read(reply, "s", &answer) < 0 || std::string_view(answer) != "yes")
        {
            LOG(WARNING) << "The boot loader takes no one-shot boot entry (logind answers \""
                         << (answer ? answer : "") << "\"): no safe-mode boot is possible";
            return failWithSystemError(EOPNOTSUPP);
        }

        char** entries = nullptr;
        sd_bus_error bus_error = SD_BUS_ERROR_NULL;
        const int result =
            sd_bus_get_property_strv(bus.get(), kLogindService, kLogindPath, kLogindManager,
                                     "BootLoaderEntries", &bus_error, &entries);
        if (result < 0)
        {
            LOG(WARNING) << "Unable to read the boot loader's entries: "
                         << busErrorText(bus_error, result);
            // Released only after the log line, which takes its text from it.
            sd_bus_error_free(&bus_error);
            return failWithSystemError(-result);
        }
        std::string chosen;
        std::string all;
        // The list may be null when there are no entries. The array and its strings belong to this
        // function, so each string is freed once copied and the array after the loop. The first
        // match wins: of "linux.conf", "linux-rescue.conf" and "recovery.conf", the second is
        // chosen, while |all| gathers every id for the warning.
        for (char** entry = entries; entry && *entry; ++entry)
        {
            if (chosen.empty() && isSafeModeEntry(*entry))
                chosen = *entry;
            all += (all.empty() ? "" : ", ") + std::string(*entry);
            std::free(*entry);
        }
        std::free(static_cast<void*>(entries));
        if (chosen.empty())
        {
            LOG(WARNING) << "The boot loader has no rescue, recovery or safe-mode entry (it has: "
                         << (all.empty() ? "none" : all) << "): no safe-mode boot is possible";
            return failWithSystemError(ENOENT);
        }
        if (!callManager(bus.get(), "SetRebootToBootLoaderEntry", nullptr, "s", chosen.c_str()))
            return false;
        LOG(INFO) << "The boot loader starts \"" << chosen << "\" once at the next boot";
        return true;
    }

private:
    // Turns a session number into the name logind's methods take. kCurrentSession is resolved by
    // asking for the session of the calling process (pid 0), which fails when the process belongs
    // to none; other numbers are converted by logindSessionName.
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
            return failWithSystemError(-result);
        *name = own;
        std::free(own);
        return true;
    }

    // Fails without setting the last error, since its caller treats a failure as an ordinary
    // answer. |value| is written only on success.
    static bool readStringProperty(sd_bus* bus, const char* property, std::string* value)
    {
        char* text = nullptr;
        sd_bus_error error = SD_BUS_ERROR_NULL;
        const int result = sd_bus_get_property_string(bus, kLogindService, kLogindPath,
                                                      kLogindManager, property, &error, &text);
        sd_bus_error_free(&error);
        if (result < 0)
            return false;
        *value = text ? text : "";
        std::free(text);
        return true;
    }

    // A refusal (polkit's included) is logged with the bus's error and answers false with the
    // errno sd-bus gives it (EACCES for an access refusal).
    template <typename... Args>
    static bool callManager(sd_bus* bus, const char* method, sd_bus_message** reply,
                            const char* signature, Args... args)
    {
        sd_bus_error error = SD_BUS_ERROR_NULL;
        // The arguments go through C varargs, so their types must fit |signature| exactly: an int
        // for "b", a const char* for "s", never a std::string. With a null |reply| the answer is
        // dropped; otherwise the caller must release the message.
        const int result = sd_bus_call_method(bus, kLogindService, kLogindPath, kLogindManager,
                                              method, &error, reply, signature, args...);
        if (result < 0)
        {
            LOG(WARNING) << "logind refused " << method << ": " << busErrorText(error, result);
            sd_bus_error_free(&error);
            return failWithSystemError(-result);
        }
        sd_bus_error_free(&error);
        return true;
    }

    // For orders made of a single call: opens a connection, makes the call through the overload
    // above and closes the connection on return. The type of the first argument selects between
    // the two.
    template <typename... Args>
    static bool callManager(const char* method, sd_bus_message** reply, const char* signature,
                            Args... args)
    {
        int error = 0;
        SystemBus bus = openSystemBus(&error);
        if (!bus)
        {
            LOG(WARNING) << "Unable to open the system bus: "
                         << systemErrorText(static_cast<uint32_t>(error));
            return failWithSystemError(error);
        }
        return callManager(bus.get(), method, reply, signature, args...);
    }
};

// Chosen for each order: logind may come up (or go away) while the process runs, and a test
// points the process at a bus of its own.
std::unique_ptr<PowerBackend> backend()
{
    // A forced logind backend skips the check that the service runs, so a missing logind then
    // shows as a failed order instead of a recorded one. Any other value of the variable is
    // treated as if it were unset.
    const char* forced = std::getenv(kBackendVariable);
    if (forced && std::string_view(forced) == kLogindBackend)
        return std::make_unique<LogindPowerBackend>();
    if (forced && std::string_view(forced) == kRecordingBackend)
        return std::make_unique<RecordingPowerBackend>("ORVINTA_POWER_BACKEND asks for it");

    // Filled in by the check when it answers false, and repeated in the recording backend's log
    // lines.
    std::string why_not;
    if (!systemBusServiceRuns(kLogindService, &why_not))
        return std::make_unique<RecordingPowerBackend>(why_not);
    return std::make_unique<LogindPowerBackend>();
}

} // namespace

// The privilege is checked before a backend is chosen, so an order that is only recorded needs it
// as well. It must be enabled in the token, not merely present.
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
        return failWithSystemError(EPERM);
    return backend()->shutdown(timeout_seconds, force_apps_closed, reboot, reason);
}

bool logoffSession(uint32_t session_id, bool wait)
{
    return backend()->logoff(session_id, wait);
}

bool disconnectSession(uint32_t session_id, bool wait)
{
    return backend()->disconnect(session_id, wait);
}

bool lockWorkStation()
{
    // The process's session number is looked up first, so the recorded line carries a real number
    // rather than kCurrentSession.
    uint32_t session_id = kCurrentSession;
    if (!processIdToSessionId(::getpid(), &session_id))
        return false;
    return backend()->lock(session_id);
}

bool setSafeModeBootEntry(bool enable)
{
    return backend()->safeModeBootEntry(enable);
}

std::filesystem::path recordedPowerOrdersPath()
{
    // Joined as strings because kOrdersFile is absolute: the path operator "/" would discard the
    // root. With the root "/tmp/t" the result is "/tmp/t/var/lib/orvinta/power-orders".
    const char* root = std::getenv("ORVINTA_ROOT");
    return std::string(root ? root : "") + kOrdersFile;
}

// Oldest order first. A file that is absent or cannot be opened gives an empty list, with no error
// reported.
std::vector<std::string> recordedPowerOrders()
{
    std::vector<std::string> orders;
    std::ifstream file(recordedPowerOrdersPath());
    for (std::string line; std::getline(file, line);)
        orders.push_back(line);
    return orders;
}

} // namespace base::win
