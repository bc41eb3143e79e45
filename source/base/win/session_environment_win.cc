#include "base/win/session_environment_win.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <fstream>
#include <optional>

#include "base/logging.h"

namespace base::win {

namespace {

// An environment or command line this long was not made for a session's programs.
constexpr size_t kMaxProcFileSize = size_t{1024} * 1024;
// X authority files hold a few cookies; a larger file is not one.
constexpr size_t kMaxAuthorityFileSize = size_t{64} * 1024;
// The folder of root's for the users' copies of authority files: others may pass through it to
// their own file, but not list it.
constexpr mode_t kCopyFolderMode = 0711;
constexpr char kCopyFolder[] = "/run/orvinta-xauth";

constexpr char kLogindWayland[] = "wayland";

// The whole of a small file; empty when it cannot be read.
std::string readSmallFile(const std::string& path, size_t max_size)
{
    int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return std::string();
    std::string text;
    char buffer[8192];
    for (;;)
    {
        ssize_t count = ::read(fd, buffer, sizeof(buffer));
        if (count < 0 && errno == EINTR)
            continue;
        if (count <= 0)
            break;
        text.append(buffer, static_cast<size_t>(count));
        if (text.size() > max_size)
        {
            text.clear();
            break;
        }
    }
    ::close(fd);
    return text;
}

std::string procFile(pid_t pid, const char* name)
{
    return readSmallFile("/proc/" + std::to_string(pid) + "/" + name, kMaxProcFileSize);
}

std::vector<std::string_view> splitNul(std::string_view text)
{
    std::vector<std::string_view> parts;
    size_t start = 0;
    while (start < text.size())
    {
        size_t end = text.find('\0', start);
        if (end == std::string_view::npos)
            end = text.size();
        parts.push_back(text.substr(start, end - start));
        start = end + 1;
    }
    return parts;
}

std::vector<pid_t> processIds()
{
    std::vector<pid_t> pids;
    DIR* folder = ::opendir("/proc");
    if (!folder)
        return pids;
    while (dirent* entry = ::readdir(folder))
    {
        pid_t pid = 0;
        std::string_view name = entry->d_name;
        auto [end, error] = std::from_chars(name.data(), name.data() + name.size(), pid);
        if (error == std::errc() && end == name.data() + name.size() && pid > 0)
            pids.push_back(pid);
    }
    ::closedir(folder);
    return pids;
}

std::optional<uid_t> processOwner(pid_t pid)
{
    struct stat info;
    if (::stat(("/proc/" + std::to_string(pid)).c_str(), &info) != 0)
        return std::nullopt;
    return info.st_uid;
}

// Whether |pid| belongs to |session|: logind's answer where logind runs, else the audit
// session id that the table's ids stand for.
bool inSession(pid_t pid, const LoginSession& session)
{
    if (loginSessionsFromLogind())
    {
        char* name = nullptr;
        if (sd_pid_get_session(pid, &name) < 0)
            return false;
        const bool same = logindSessionName(session.id) == name;
        std::free(name);
        return same;
    }
    std::ifstream stream("/proc/" + std::to_string(pid) + "/sessionid");
    uint64_t audit = 0;
    return (stream >> audit) && audit == session.id;
}

// The environments to look in: the leader's first, then those of the user's processes in the
// session, stopping at the first that names a display.
std::vector<std::string> sessionEnvirons(const LoginSession& session)
{
    std::vector<std::string> environs;
    auto hasDisplay = [](const std::string& block) {
        return !environValue(block, "DISPLAY").empty() ||
               !environValue(block, "WAYLAND_DISPLAY").empty();
    };
    if (session.leader > 0)
    {
        environs.push_back(procFile(session.leader, "environ"));
        if (hasDisplay(environs.back()))
            return environs;
    }
    for (pid_t pid : processIds())
    {
        if (pid == session.leader || processOwner(pid) != session.uid || !inSession(pid, session))
            continue;
        std::string block = procFile(pid, "environ");
        if (hasDisplay(block))
        {
            environs.push_back(std::move(block));
            return environs;
        }
    }
    return environs;
}

// The first value of |name| among |environs|.
std::string firstValue(const std::vector<std::string>& environs, std::string_view name)
{
    for (const std::string& block : environs)
    {
        std::string value = environValue(block, name);
        if (!value.empty())
            return value;
    }
    return std::string();
}

bool isUserFolder(const std::string& path, uid_t uid)
{
    struct stat info;
    return !path.empty() && path.front() == '/' && ::lstat(path.c_str(), &info) == 0 &&
           S_ISDIR(info.st_mode) && info.st_uid == uid;
}

bool isSocket(const std::string& path)
{
    struct stat info;
    return ::stat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode);
}

// ":0" of ":0" or ":0.1"; empty for a display on another computer or a malformed name (the
// number ends up in a file name).
std::string localDisplay(std::string_view display)
{
    if (display.size() < 2 || display.front() != ':')
        return std::string();
    const std::string_view number = display.substr(1, display.find('.') - 1);
    const std::string_view screen =
        display.find('.') == std::string_view::npos ? "0" : display.substr(display.find('.') + 1);
    auto digits = [](std::string_view text) {
        return !text.empty() && text.size() <= 6 &&
               std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits(number) || !digits(screen))
        return std::string();
    return ":" + std::string(number);
}

// The folder for the copies, made by root for root; false (logged) when something else is there.
bool ensureCopyFolder(const std::filesystem::path& folder)
{
    // A relocated root may not have its run folder yet.
    constexpr mode_t kRunFolderMode = 0755;
    ::mkdir(folder.parent_path().c_str(), kRunFolderMode);
    if (::mkdir(folder.c_str(), kCopyFolderMode) != 0 && errno != EEXIST)
    {
        PLOG(WARNING) << "Unable to create " << folder.string();
        return false;
    }
    struct stat info;
    if (::lstat(folder.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != 0 ||
        (info.st_mode & (S_IWGRP | S_IWOTH)))
    {
        LOG(WARNING) << "X authority copies not made: " << folder.string()
                     << " is not a folder that only root may write";
        return false;
    }
    return true;
}

// A copy of the server's authority file that |uid| may read; empty (logged) on failure.
std::string copyAuthorityFor(const std::string& source, uid_t uid, std::string_view display,
                             const std::filesystem::path& folder)
{
    const std::string cookie = readSmallFile(source, kMaxAuthorityFileSize);
    if (cookie.empty() || !ensureCopyFolder(folder))
        return std::string();

    std::string path =
        (folder / (std::to_string(uid) + "-" + std::string(display.substr(1)))).string();
    const std::string temp_path = path + ".tmp" + std::to_string(::getpid());
    ::unlink(temp_path.c_str());
    int fd = ::open(temp_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
    {
        PLOG(WARNING) << "Unable to create " << temp_path;
        return std::string();
    }
    bool written = ::write(fd, cookie.data(), cookie.size()) == static_cast<ssize_t>(cookie.size());
    written = written && ::fchown(fd, uid, static_cast<gid_t>(-1)) == 0;
    if (::close(fd) != 0 || !written || ::rename(temp_path.c_str(), path.c_str()) != 0)
    {
        PLOG(WARNING) << "Unable to copy the X authority file " << source << " to " << path;
        ::unlink(temp_path.c_str());
        return std::string();
    }
    return path;
}

// The X server's authority file as the session's user can use it.
std::string serverAuthorityFor(const LoginSession& session, const std::string& display,
                               const std::filesystem::path& private_folder)
{
    uid_t server_uid = 0;
    std::string source = xServerAuthorityFile(display, session.uid, &server_uid);
    struct stat info;
    if (source.empty() || ::stat(source.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::string();
    if (info.st_uid == session.uid)
        return source;
    // Only a server that root started names a file root may hand on: the user's own program
    // could name any file of root's.
    if (server_uid != 0 || ::geteuid() != 0 || private_folder.empty())
        return std::string();
    return copyAuthorityFor(source, session.uid, localDisplay(display), private_folder);
}

} // namespace

std::vector<std::string> SessionEnvironment::entries() const
{
    std::vector<std::string> result;
    auto add = [&result](const char* name, const std::string& value) {
        if (!value.empty())
            result.push_back(std::string(name) + "=" + value);
    };
    add("DISPLAY", display);
    add("XAUTHORITY", xauthority);
    add("XDG_RUNTIME_DIR", runtime_dir);
    add("DBUS_SESSION_BUS_ADDRESS", bus_address);
    add("PULSE_SERVER", pulse_server);
    return result;
}

std::filesystem::path xauthorityCopyFolder()
{
    const char* root = std::getenv("ORVINTA_ROOT");
    return std::filesystem::path(root ? root : "").concat(kCopyFolder);
}

std::string environValue(std::string_view block, std::string_view name)
{
    for (std::string_view entry : splitNul(block))
    {
        if (entry.size() > name.size() && entry.substr(0, name.size()) == name &&
            entry[name.size()] == '=')
        {
            return std::string(entry.substr(name.size() + 1));
        }
    }
    return std::string();
}

std::string xServerAuthorityFile(std::string_view display, uid_t user, uid_t* server_uid)
{
    const std::string wanted = localDisplay(display);
    if (wanted.empty())
        return std::string();
    std::string users_server;
    for (pid_t pid : processIds())
    {
        const std::optional<uid_t> owner = processOwner(pid);
        if (!owner || (*owner != 0 && *owner != user))
            continue;
        const std::string cmdline = procFile(pid, "cmdline");
        std::vector<std::string_view> arguments = splitNul(cmdline);
        bool names_display = false;
        std::string_view authority;
        for (size_t i = 1; i < arguments.size(); ++i)
        {
            if (arguments[i] == wanted)
                names_display = true;
            else if (arguments[i] == "-auth" && i + 1 < arguments.size())
                authority = arguments[i + 1];
        }
        if (!names_display || authority.empty())
            continue;
        if (*owner == 0)
        {
            *server_uid = 0;
            return std::string(authority);
        }
        if (users_server.empty())
            users_server = authority;
    }
    *server_uid = user;
    return users_server;
}

SessionEnvironment sessionEnvironment(const LoginSession& session,
                                      const std::filesystem::path& private_folder)
{
    SessionEnvironment result;
    if (session.id == kServicesSessionId || session.uid == static_cast<uid_t>(-1))
        return result;

    const std::vector<std::string> environs = sessionEnvirons(session);
    result.display = !session.display.empty() ? session.display : firstValue(environs, "DISPLAY");
    result.wayland =
        session.type == kLogindWayland || !firstValue(environs, "WAYLAND_DISPLAY").empty();

    result.xauthority = session.xauthority;
    if (result.xauthority.empty())
        result.xauthority = firstValue(environs, "XAUTHORITY");
    if (result.xauthority.empty() && !result.display.empty())
        result.xauthority = serverAuthorityFor(session, result.display, private_folder);

    result.runtime_dir = firstValue(environs, "XDG_RUNTIME_DIR");
    if (!isUserFolder(result.runtime_dir, session.uid))
    {
        // logind's runtime folder of the user.
        const std::string fallback = "/run/user/" + std::to_string(session.uid);
        result.runtime_dir = isUserFolder(fallback, session.uid) ? fallback : std::string();
    }

    result.bus_address = firstValue(environs, "DBUS_SESSION_BUS_ADDRESS");
    if (result.bus_address.empty() && !result.runtime_dir.empty() &&
        isSocket(result.runtime_dir + "/bus"))
        result.bus_address = "unix:path=" + result.runtime_dir + "/bus";

    result.pulse_server = firstValue(environs, "PULSE_SERVER");
    if (result.pulse_server.empty() && !result.runtime_dir.empty() &&
        isSocket(result.runtime_dir + "/pulse/native"))
    {
        result.pulse_server = "unix:" + result.runtime_dir + "/pulse/native";
    }
    return result;
}

} // namespace base::win
