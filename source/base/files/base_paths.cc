/*
 * Finds the current user's home and desktop folders and the path of the running executable. The
 * folder lookups start in homeFolder(), which compares the thread's file-system user with the
 * process's effective user and so decides whether environment variables may be used at all.
 * userDesktop() then looks for the user's own setting below the configuration folder and falls
 * back to a fixed name. The executable's path comes from the /proc link, and its folder is derived
 * from that path.
 */
#include "base/files/base_paths.h"

#include <pwd.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include "base/logging.h"
#include "base/system_error.h"

namespace base {

namespace {

// The thread's file-system user: the impersonated user while a thread impersonates one.
uid_t currentFileSystemUser()
{
    // An invalid id changes nothing and answers the current one.
    return static_cast<uid_t>(syscall(SYS_setfsuid, static_cast<uid_t>(-1)));
}

// Home folder and whether it belongs to the process's own user; logged on failure.
bool homeFolder(std::string* home, bool* own_user)
{
    const uid_t user = currentFileSystemUser();
    *own_user = user == geteuid();
    // The environment describes the process's own user, so it is skipped for an impersonated one.
    // An unset or relative HOME falls through to the password database.
    if (*own_user)
    {
        const char* variable = std::getenv("HOME");
        if (variable && variable[0] == '/')
        {
            *home = variable;
            return true;
        }
    }

    // sysconf may answer -1 for no fixed limit, hence the fallback size.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<size_t>(size) : 16384);
    passwd entry;
    passwd* found = nullptr;
    int error = getpwuid_r(user, &entry, buffer.data(), buffer.size(), &found);
    if (error != 0 || !found || !found->pw_dir || found->pw_dir[0] != '/')
    {
        // getpwuid_r returns 0 with a null result when the user has no entry, so that case needs
        // an error code of its own.
        const uint32_t code = error != 0 ? static_cast<uint32_t>(error) : ENOENT;
        setSystemError(code);
        LOG(ERROR) << "SHGetFolderPathW failed: " << systemErrorText(code);
        return false;
    }
    *home = found->pw_dir;
    return true;
}

// Reads XDG_DESKTOP_DIR from a "user-dirs.dirs" file: "$HOME/..." or an absolute path.
bool desktopFromUserDirs(const std::string& file, const std::string& home, std::string* desktop)
{
    std::ifstream in(file);
    std::string line;
    constexpr std::string_view kKey = "XDG_DESKTOP_DIR=\"";
    while (std::getline(in, line))
    {
        // The size test rejects a line that is just the key, whose opening quote would pass as the
        // closing one and make the length below wrap round.
        if (!line.starts_with(kKey) || line.size() < kKey.size() + 1 || line.back() != '"')
            continue;
        std::string value = line.substr(kKey.size(), line.size() - kKey.size() - 1);
        if (value.starts_with("$HOME"))
            value = home + value.substr(5);
        // Escapes are not decoded, so a value with a backslash is refused. The first matching line
        // decides; later ones are not tried.
        if (value.empty() || value[0] != '/' || value.find("\\") != std::string::npos)
            return false;
        *desktop = value;
        return true;
    }
    return false;
}

} // namespace

// static
bool BasePaths::userDesktop(std::filesystem::path* result)
{
    std::string home;
    bool own_user;
    if (!homeFolder(&home, &own_user))
        return false;

    std::string config;
    const char* config_variable = own_user ? std::getenv("XDG_CONFIG_HOME") : nullptr;
    if (config_variable && config_variable[0] == '/')
        config = config_variable;
    else
        config = home + "/.config";

    std::string desktop;
    if (!desktopFromUserDirs(config + "/user-dirs.dirs", home, &desktop))
        desktop = home + "/Desktop";
    *result = desktop;
    return true;
}

// static
bool BasePaths::userHome(std::filesystem::path* result)
{
    std::string home;
    bool own_user;
    if (!homeFolder(&home, &own_user))
        return false;
    *result = home;
    return true;
}

// static
bool BasePaths::currentExecFile(std::filesystem::path* result)
{
    char buffer[4096];
    // readlink adds no terminator, so the string is built from the returned length.
    ssize_t length = readlink("/proc/self/exe", buffer, sizeof(buffer) - 1);
    if (length <= 0)
    {
        setLastErrorFromErrno();
        PLOG(ERROR) << "GetModuleFileNameW failed";
        return false;
    }
    *result = std::string(buffer, static_cast<size_t>(length));
    return true;
}

// static
bool BasePaths::currentExecDir(std::filesystem::path* result)
{
    std::filesystem::path exec_file;
    if (!currentExecFile(&exec_file))
    {
        LOG(ERROR) << "currentExecFile failed";
        return false;
    }
    *result = exec_file.parent_path();
    return true;
}

} // namespace base
