#ifndef LAUNCHER_PLATFORM_ENVIRONMENT_H
#define LAUNCHER_PLATFORM_ENVIRONMENT_H

#include "native/path.h"

namespace launcher {

// The folders of an installation, found from where the launcher's executable lies:
//
//   <root>/app/bin/velmora    the executable; its folder also holds "remote"
//   <root>/app/lib            the class path entries, the JavaFX modules ("javafx") and the
//                             native libraries of the application ("binary")
//   <root>/runtime            the Java runtime
class PlatformEnvironment
{
public:
    // Separates the entries of the class path and of the library paths.
    static constexpr char kPathListSeparator = ':';

    explicit PlatformEnvironment(native::Path executable_folder);

    // The environment of the running program: the folder of /proc/self/exe. The folder is empty
    // (and every path below it fails) when the link cannot be read.
    static PlatformEnvironment forCurrentProcess();

    const native::Path& executableFolder() const { return executable_folder_; }
    char separator() const { return kPathListSeparator; }

    // <executable folder>/../lib
    native::Path libPath() const;
    // <lib>/binary
    native::Path binaryLibPath() const;

private:
    native::Path executable_folder_;
};

} // namespace launcher

#endif // LAUNCHER_PLATFORM_ENVIRONMENT_H
