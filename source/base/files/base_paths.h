#ifndef BASE_FILES_BASE_PATHS_H
#define BASE_FILES_BASE_PATHS_H

#include <filesystem>

namespace base {

// The well-known folders of the current user and of the running executable. The current user is
// the thread's file-system identity, so a thread that impersonates a user gets that user's
// folders. Each answers false (after an ERROR record) when the folder cannot be found.
class BasePaths
{
public:
    // The user's desktop folder: XDG_DESKTOP_DIR of the user's "user-dirs.dirs", else "Desktop"
    // in the home folder.
    static bool userDesktop(std::filesystem::path* result);

    // The user's home folder: $HOME for the process's own user, the password database's entry
    // for an impersonated one.
    static bool userHome(std::filesystem::path* result);

    // The full path of the running executable.
    static bool currentExecFile(std::filesystem::path* result);

    // The folder that holds the running executable.
    static bool currentExecDir(std::filesystem::path* result);

private:
    BasePaths() = delete;
};

} // namespace base

#endif // BASE_FILES_BASE_PATHS_H
