#ifndef BASE_WIN_SAFE_MODE_UTIL_H
#define BASE_WIN_SAFE_MODE_UTIL_H

#include <chrono>
#include <filesystem>
#include <string_view>

namespace base::win {

// Prepares a reboot into safe mode with networking in which the host service still starts: the
// boot configuration's "safeboot" setting (changed by the boot configuration editor "bcdedit",
// which keeps it in the key store) and the service's entry among those allowed in safe mode. The
// host service switches both off again at every start. Any thread may call; failures are logged
// and answered false.
class SafeModeUtil
{
public:
    // Runs the boot configuration editor, "bcdedit /set safeboot network" or "bcdedit
    // /deletevalue safeboot", and waits for it; an editor that outlives the wait is killed.
    // Enabling first asks the boot loader for its safe-mode entry once (setSafeModeBootEntry) and
    // fails, changing nothing, when it has none; disabling withdraws that request after the
    // editor.
    static bool setSafeMode(bool enable);

    // Writes or deletes "SYSTEM\CurrentControlSet\Control\SafeBoot\Network\<service_name>".
    static bool setSafeModeService(std::wstring_view service_name, bool enable);

    // The editor is the program "bcdedit" beside the running executable. Tests name another one
    // (an absolute path) and a shorter wait.
    static void setBootEditorForTesting(const std::filesystem::path& path,
                                        std::chrono::milliseconds timeout);

private:
    SafeModeUtil() = delete;
};

} // namespace base::win

#endif // BASE_WIN_SAFE_MODE_UTIL_H
