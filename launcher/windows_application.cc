/*
 * Supplies the base class with the location of the JVM library, worked out from the executable's
 * folder.
 */
#include "launcher/windows_application.h"

#include <utility>

namespace launcher {

WindowsApplication::WindowsApplication(std::vector<std::string> arguments,
                                       PlatformEnvironment environment)
    : Application(std::move(arguments), std::move(environment))
{}

native::Path WindowsApplication::libPath() const
{
    const std::string& folder = environment().executableFolder().fullPath();
    // Without its own folder the launcher has no installation: never "/runtime".
    if (folder.empty())
        return native::Path();
    // With the executable in "/opt/app/bin" the two steps up lead to "/opt", so the library is
    // looked for at "/opt/runtime/lib/server/libjvm.so".
    const native::Path runtime(native::Path::join(folder, "..", "..", "runtime"));
    return native::Path(native::Path::join(runtime.fullPath(), "lib", "server", "libjvm.so"));
}

} // namespace launcher
