/*
 * Finds the running executable through /proc and derives the installation's library folders from
 * its location. An empty string stands for failure from the first step on: an unreadable link
 * gives an empty executable path, then an empty folder, then empty library paths.
 */
#include "launcher/platform_environment.h"

#include <unistd.h>

#include <string>
#include <utility>

namespace launcher {

namespace {

// Linux caps a path at 4096 bytes (PATH_MAX).
constexpr size_t kMaxPathLength = 4096;

std::string executablePath()
{
    std::string buffer(kMaxPathLength, '\0');
    const ssize_t length = ::readlink("/proc/self/exe", buffer.data(), buffer.size());
    // readlink cuts a long target short without an error and adds no terminating null. A result
    // that fills the whole buffer may therefore be truncated and is refused.
    if (length <= 0 || static_cast<size_t>(length) >= buffer.size())
        return std::string();
    buffer.resize(static_cast<size_t>(length));
    return buffer;
}

} // namespace

PlatformEnvironment::PlatformEnvironment(native::Path executable_folder)
    : executable_folder_(std::move(executable_folder))
{}

// static
PlatformEnvironment PlatformEnvironment::forCurrentProcess()
{
    const std::string executable = executablePath();
    // For "/opt/app/bin/velmora" the last separator is at index 12, which leaves "/opt/app/bin".
    // An empty path has no separator and leads to the empty folder.
    const size_t last_separator = executable.rfind(native::Path::kSeparator);
    if (last_separator == std::string::npos)
        return PlatformEnvironment(native::Path());
    // An executable directly below the root lies in "/".
    return PlatformEnvironment(native::Path(last_separator == 0
                                                ? std::string(1, native::Path::kSeparator)
                                                : executable.substr(0, last_separator)));
}

native::Path PlatformEnvironment::libPath() const
{
    // Without its own folder the launcher has no installation: never "/lib".
    if (executable_folder_.fullPath().empty())
        return native::Path();
    const native::Path up(native::Path::join(executable_folder_.fullPath(), ".."));
    return native::Path(native::Path::join(up.fullPath(), "lib"));
}

native::Path PlatformEnvironment::binaryLibPath() const
{
    // Checked here too, because joining "binary" to the empty result of libPath() would not give
    // an empty path.
    if (executable_folder_.fullPath().empty())
        return native::Path();
    return native::Path(native::Path::join(libPath().fullPath(), "binary"));
}

} // namespace launcher
