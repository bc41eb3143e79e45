/*
 * Composes the launcher's path from the caller's installation folder.
 */
#include "updater/commands/launcher.h"

#include "native/context_platform.h"
#include "native/path.h"

namespace updater::commands {

std::string launcherPath(const std::string& app_dir)
{
    // "velmora.exe" goes through localProgramName; the header shows "velmora".
    return native::Path::join(app_dir, "app", "bin", native::localProgramName("velmora.exe"));
}

} // namespace updater::commands
