/*
 * Switches the two settings behind a safe-mode reboot: the boot configuration, changed by running
 * an external editor and judging it by its exit, and one registry key per service, written or
 * deleted directly. The two switches are independent of each other. The editor's path and wait are
 * worked out afresh on each switch, from a test override guarded by a lock or else from the
 * running executable's directory. In the boot switch the order matters: enabling asks the boot
 * loader before the editor runs, disabling withdraws that request after the editor has succeeded.
 */
#include "base/win/safe_mode_util.h"

#include <cerrno>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/process.h"
#include "base/system_error.h"
#include "base/win/power_backend_win.h"
#include "base/win/registry.h"
#include "base/win/registry_store.h"

namespace base::win {

namespace {

constexpr char kBootEditorName[] = "bcdedit";
constexpr std::chrono::milliseconds kBootEditorTimeout{15000};
constexpr wchar_t kSafeBootNetworkKey[] =
    L"SYSTEM\\CurrentControlSet\\Control\\SafeBoot\\Network\\";
constexpr wchar_t kSafeBootServiceValue[] = L"Service";
// KEY_READ | KEY_WRITE.
constexpr REGSAM kSafeBootKeyAccess = 0x2001F;

// Guards the two override values below, so that a path is never paired with the wait of another
// override.
std::mutex g_editor_lock;
std::filesystem::path g_editor_for_testing;
std::chrono::milliseconds g_timeout_for_testing{0};

void bootEditor(std::filesystem::path* path, std::chrono::milliseconds* timeout)
{
    {
        std::lock_guard lock(g_editor_lock);
        // An empty path means no override, and a wait given with it is ignored.
        if (!g_editor_for_testing.empty())
        {
            *path = g_editor_for_testing;
            *timeout = g_timeout_for_testing;
            return;
        }
    }
    // With the error_code overload a failed read gives an empty path instead of throwing. The
    // result is then the bare relative name "bcdedit", which setSafeMode() refuses to run.
    std::error_code error;
    *path = std::filesystem::read_symlink("/proc/self/exe", error).parent_path() / kBootEditorName;
    *timeout = kBootEditorTimeout;
}

} // namespace

// static
bool SafeModeUtil::setSafeMode(bool enable)
{
    std::filesystem::path editor;
    std::chrono::milliseconds timeout;
    bootEditor(&editor, &timeout);

    // Where a boot loader takes a one-shot entry, it is asked first: without one there is no safe
    // mode to boot into, and nothing else is changed.
    if (enable && !setSafeModeBootEntry(true))
    {
        LOG(WARNING) << "No boot loader entry starts the computer in safe mode";
        return false;
    }

    std::vector<std::string> argv = {editor.string()};
    if (enable)
        argv.insert(argv.end(), {"/set", "safeboot", "network"});
    else
        argv.insert(argv.end(), {"/deletevalue", "safeboot"});

    // By its absolute path (no shell, no search path), with the caller's environment.
    ProcessOptions options;
    options.argv = std::move(argv);
    // Preset for the case where Process::run() is not reached: a relative editor path leaves
    // EINVAL here, which the failure branch below reports as the system error.
    ProcessFailure failure{"argv", EINVAL};
    const std::optional<ProcessResult> result =
        editor.is_absolute() ? Process::run(options, timeout, &failure) : std::nullopt;
    if (!result)
    {
        setSystemError(static_cast<uint32_t>(failure.error));
        PLOG(WARNING) << "CreateProcessW failed";
        return false;
    }
    if (result->timed_out)
    {
        LOG(WARNING) << "Process did not complete its work within the specified time";
        return false;
    }
    if (result->shellCode() != 0)
    {
        LOG(WARNING) << "Process ended with exit code: " << result->shellCode();
        return false;
    }
    if (!enable && !setSafeModeBootEntry(false))
    {
        LOG(WARNING) << "The boot loader's safe-mode entry is still asked for";
        return false;
    }
    return true;
}

// static
bool SafeModeUtil::setSafeModeService(std::wstring_view service_name, bool enable)
{
    // A name that would reach another key is no service name.
    if (service_name.empty() || service_name.find(L'\\') != std::wstring_view::npos)
    {
        LOG(WARNING) << "Invalid service name: " << std::wstring(service_name);
        return false;
    }
    // Without a backslash in the name, the key is a direct child of Network. An empty name would
    // leave the path of Network itself, and the delete below would then remove the entries of all
    // services.
    const std::wstring key_name = std::wstring(kSafeBootNetworkKey) + std::wstring(service_name);

    if (enable)
    {
        RegistryKey key;
        int32_t status = key.create(HKEY_LOCAL_MACHINE, key_name, kSafeBootKeyAccess);
        if (status != kErrorSuccess)
        {
            LOG(WARNING) << "create failed: " << systemErrorText(errnoFromRegistryError(status));
            return false;
        }
        status = key.writeValue(L"", kSafeBootServiceValue);
        if (status != kErrorSuccess)
        {
            LOG(WARNING) << "writeValue failed: "
                         << systemErrorText(errnoFromRegistryError(status));
            return false;
        }
        return true;
    }

    const int32_t status = deleteRegistryTree(HKEY_LOCAL_MACHINE, key_name);
    // A key that is already gone counts as deleted, so switching off may be repeated or come
    // first.
    if (status != kErrorSuccess && status != kErrorFileNotFound)
    {
        LOG(WARNING) << "RegDeleteTreeW failed: "
                     << systemErrorText(errnoFromRegistryError(status));
        return false;
    }
    return true;
}

// static
void SafeModeUtil::setBootEditorForTesting(const std::filesystem::path& path,
                                           std::chrono::milliseconds timeout)
{
    std::lock_guard lock(g_editor_lock);
    g_editor_for_testing = path;
    g_timeout_for_testing = timeout;
}

} // namespace base::win
