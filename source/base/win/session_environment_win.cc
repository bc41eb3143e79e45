#include "base/win/session_environment_win.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <systemd/sd-login.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <climits>
#include <csignal>
#include <cstdio>
#include <cstdlib>
#include <ctime>
#include <fstream>
#include <optional>
#include <set>
#include <sstream>
#include <utility>

#include "base/files/file_util.h"
#include "base/logging.h"

namespace base::win {

namespace {

// An environment or command line this long was not made for a session's programs.
constexpr size_t kMaxProcFileSize = size_t{1024} * 1024;
// What one scan of a session reads of its processes' environments (or of command lines, when
// the X servers are looked for), and how many environments besides the leader's: a user may run
// any number of processes with environments of the largest size, and the service must not spend
// on them more than a moment. A session's own programs name their display in the leader's
// environment or in that of one of the newest few.
constexpr size_t kMaxScannedBytes = size_t{4} * 1024 * 1024;
constexpr size_t kMaxScannedEnvirons = 8;
// /proc/<pid>/stat: a few hundred bytes.
constexpr size_t kMaxStatSize = 4096;
// X authority files hold a few cookies; a larger file is not one.
constexpr size_t kMaxAuthorityFileSize = size_t{64} * 1024;
// The folder of root's for the users' copies of authority files: others may pass through it to
// their own file, but not list it.
constexpr mode_t kCopyFolderMode = 0711;
constexpr char kCopyFolder[] = "/run/orvinta-xauth";

constexpr char kLogindWayland[] = "wayland";
// The socket a compositor makes in the runtime folder when nothing names another.
constexpr char kDefaultWaylandDisplay[] = "wayland-0";

// The programs that serve an X display. Any program of root's may carry a command line that a
// user wrote (a set-user-id program waiting at a prompt keeps its caller's argv), so only a
// process running one of these is taken for a display's server.
constexpr std::string_view kXServerPrograms[] = {"Xorg",  "Xvfb", "Xwayland", "Xephyr",
                                                 "Xnest", "Xvnc", "Xtigervnc"};
// What /proc/<pid>/exe adds when the program was replaced after it started (an upgrade).
constexpr std::string_view kDeletedSuffix = " (deleted)";
// Copies being written: "<name>.tmp<pid of the writer>".
constexpr std::string_view kTempInfix = ".tmp";

// A descriptor closed with its scope.
class ScopedFd
{
public:
    explicit ScopedFd(int fd) : fd_(fd) {}
    ~ScopedFd()
    {
        if (fd_ >= 0)
            ::close(fd_);
    }
    ScopedFd(ScopedFd&& other) noexcept : fd_(std::exchange(other.fd_, -1)) {}
    ScopedFd& operator=(ScopedFd&& other) noexcept
    {
        std::swap(fd_, other.fd_);
        return *this;
    }
    int get() const { return fd_; }
    bool isValid() const { return fd_ >= 0; }

private:
    int fd_;

    ScopedFd(const ScopedFd&) = delete;
    ScopedFd& operator=(const ScopedFd&) = delete;
};

// The whole of what |fd| reads, when it is at most |max_size|; empty otherwise.
std::string readAll(int fd, size_t max_size)
{
    std::string text;
    if (!readDescriptor(fd, &text, max_size) || text.size() > max_size)
        return std::string();
    return text;
}

// The whole of a small file below |folder_fd| (AT_FDCWD: the working folder); empty when it
// cannot be read.
std::string readSmallFileAt(int folder_fd, const char* path, size_t max_size)
{
    int fd = ::openat(folder_fd, path, O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK);
    if (fd < 0)
        return std::string();
    std::string text = readAll(fd, max_size);
    ::close(fd);
    return text;
}

std::string procFile(pid_t pid, const char* name)
{
    const std::string path = "/proc/" + std::to_string(pid) + "/" + name;
    return readSmallFileAt(AT_FDCWD, path.c_str(), kMaxProcFileSize);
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

// When |pid| started, in clock ticks since boot (field 22 of /proc/<pid>/stat); 0 when unknown.
uint64_t startTime(int proc_fd)
{
    const std::string stat = readSmallFileAt(proc_fd, "stat", kMaxStatSize);
    // The program's name, in parentheses, may hold spaces and parentheses itself.
    const size_t close = stat.rfind(')');
    if (close == std::string::npos)
        return 0;
    std::istringstream fields(stat.substr(close + 1));
    std::string field;
    // State is the first field after the name (field 3); the start time is field 22.
    constexpr int kFieldsBeforeStartTime = 19;
    for (int i = 0; i < kFieldsBeforeStartTime && (fields >> field); ++i)
    {}
    uint64_t start = 0;
    return (fields >> start) ? start : 0;
}

// A process of the session's user in the session, with when it started.
struct Candidate
{
    pid_t pid;
    uint64_t start_time;
};

// The user's other processes in the session, the newest first.
std::vector<Candidate> sessionProcesses(const LoginSession& session)
{
    std::vector<Candidate> candidates;
    for (pid_t pid : processIds())
    {
        if (pid == session.leader || processOwner(pid) != session.uid || !inSession(pid, session))
            continue;
        ScopedFd proc(
            ::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (proc.isValid())
            candidates.push_back(Candidate{pid, startTime(proc.get())});
    }
    std::sort(candidates.begin(), candidates.end(), [](const Candidate& a, const Candidate& b) {
        return a.start_time != b.start_time ? a.start_time > b.start_time : a.pid > b.pid;
    });
    return candidates;
}

// The environment of |pid| when it is still |uid|'s, read within what is left of |*budget|;
// empty otherwise.
std::string environOf(pid_t pid, uid_t uid, size_t* budget)
{
    ScopedFd proc(
        ::open(("/proc/" + std::to_string(pid)).c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    struct stat info;
    // Read through the folder of the very process whose owner was checked: a process of another
    // user that took the number since is not read.
    if (!proc.isValid() || ::fstat(proc.get(), &info) != 0 || info.st_uid != uid)
        return std::string();
    ScopedFd fd(::openat(proc.get(), "environ", O_RDONLY | O_CLOEXEC | O_NOFOLLOW | O_NONBLOCK));
    if (!fd.isValid())
        return std::string();
    const size_t limit = std::min(kMaxProcFileSize, *budget);
    std::string text;
    const bool read = readDescriptor(fd.get(), &text, limit);
    *budget -= std::min(*budget, text.size());
    if (!read || text.size() > limit)
        return std::string();
    return text;
}

// The environments to look in: the leader's first (logind's, or the session table's), then those
// of the user's processes in the session, the newest first, stopping at the first that names a
// display; at most kMaxScannedEnvirons of them and kMaxScannedBytes in all.
std::vector<std::string> sessionEnvirons(const LoginSession& session)
{
    std::vector<std::string> environs;
    auto hasDisplay = [](const std::string& block) {
        return !environValue(block, "DISPLAY").empty() ||
               !environValue(block, "WAYLAND_DISPLAY").empty();
    };
    size_t budget = kMaxScannedBytes;
    if (session.leader > 0)
    {
        environs.push_back(procFile(session.leader, "environ"));
        budget -= std::min(budget, environs.back().size());
        if (hasDisplay(environs.back()))
            return environs;
    }
    size_t read = 0;
    for (const Candidate& candidate : sessionProcesses(session))
    {
        if (read == kMaxScannedEnvirons || budget == 0)
        {
            LOG(INFO) << "The environments of session " << session.id << " were read up to " << read
                      << " processes and " << (kMaxScannedBytes - budget)
                      << " bytes without a display named";
            break;
        }
        ++read;
        std::string block = environOf(candidate.pid, session.uid, &budget);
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

// Opens the folder |path| names (O_PATH) without following a link anywhere on the way: a user's
// link would make root look at a place the user cannot see. Invalid for a path that is not
// absolute, has a ".." step or passes a link.
ScopedFd openFolderNoLinks(const std::string& path)
{
    if (path.empty() || path.front() != '/')
        return ScopedFd(-1);
    ScopedFd folder(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    size_t start = 1;
    while (folder.isValid() && start < path.size())
    {
        const size_t end = std::min(path.find('/', start), path.size());
        const std::string step = path.substr(start, end - start);
        start = end + 1;
        if (step.empty() || step == ".")
            continue;
        if (step == "..")
            return ScopedFd(-1);
        ScopedFd next(
            ::openat(folder.get(), step.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        std::swap(folder, next);
    }
    return folder;
}

bool isUserFolder(const std::string& path, uid_t uid)
{
    ScopedFd folder = openFolderNoLinks(path);
    struct stat info;
    return folder.isValid() && ::fstat(folder.get(), &info) == 0 && S_ISDIR(info.st_mode) &&
           info.st_uid == uid;
}

// Whether |name| ("bus", "pulse/native") is a socket below the folder |folder|, reached without
// following a link: only what the user made in its own runtime folder counts, never a place a
// link of the user's points root at (whose answer would tell the user what root can see).
bool isSocketBelow(const std::string& folder, const std::string& name)
{
    ScopedFd parent = openFolderNoLinks(folder + "/" + name.substr(0, name.rfind('/') + 1));
    struct stat info;
    return parent.isValid() &&
           ::fstatat(parent.get(), name.substr(name.rfind('/') + 1).c_str(), &info,
                     AT_SYMLINK_NOFOLLOW) == 0 &&
           S_ISSOCK(info.st_mode);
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
    // Appended piece by piece: GCC 12 warns falsely (-Wrestrict) of ":" + std::string(...) in an
    // optimized build.
    std::string local(1, ':');
    local += number;
    return local;
}

// The name of |uid|'s copy for a local display (":0" gives "<uid>-0").
std::string copyName(uid_t uid, std::string_view local_display)
{
    return std::to_string(uid) + "-" + std::string(local_display.substr(1));
}

// The real and effective uid of the process whose /proc folder |proc_fd| is. Not the owner of
// that folder: a set-user-id program's folder belongs to root while its real user is its caller.
bool processUids(int proc_fd, uid_t* real, uid_t* effective)
{
    const std::string status = readSmallFileAt(proc_fd, "status", kMaxProcFileSize);
    constexpr std::string_view kUidField = "\nUid:";
    const size_t start = status.find(kUidField);
    if (start == std::string::npos)
        return false;
    unsigned long real_id = 0;
    unsigned long effective_id = 0;
    if (std::sscanf(status.c_str() + start + kUidField.size(), "%lu %lu", &real_id,
                    &effective_id) != 2)
    {
        return false;
    }
    *real = static_cast<uid_t>(real_id);
    *effective = static_cast<uid_t>(effective_id);
    return true;
}

// Whether the process whose /proc folder |proc_fd| is runs an X server: its program is one of
// kXServerPrograms and a regular file of root's that nobody else may change.
bool runsXServer(int proc_fd)
{
    char target[PATH_MAX];
    const ssize_t length = ::readlinkat(proc_fd, "exe", target, sizeof(target));
    if (length <= 0 || static_cast<size_t>(length) >= sizeof(target))
        return false;
    std::string_view program(target, static_cast<size_t>(length));
    if (program.ends_with(kDeletedSuffix))
        program.remove_suffix(kDeletedSuffix.size());
    program = program.substr(program.rfind('/') + 1);
    if (std::find(std::begin(kXServerPrograms), std::end(kXServerPrograms), program) ==
        std::end(kXServerPrograms))
    {
        return false;
    }
    // The link leads to the file the process runs, even one replaced since.
    struct stat info;
    return ::fstatat(proc_fd, "exe", &info, 0) == 0 && S_ISREG(info.st_mode) && info.st_uid == 0 &&
           !(info.st_mode & (S_IWGRP | S_IWOTH));
}

bool hasParentStep(std::string_view path)
{
    size_t start = 0;
    while (start <= path.size())
    {
        const size_t end = std::min(path.find('/', start), path.size());
        if (path.substr(start, end - start) == "..")
            return true;
        start = end + 1;
    }
    return false;
}

// The authority file of an X server of root's, read only when it is what such a server keeps:
// an absolute path, in a folder of root's that nobody else may change (or a sticky one, as
// /tmp), ending in a regular file of root's that is not a link and has one name (a user cannot
// have linked it to another file of root's), of at most kMaxAuthorityFileSize. Empty with |*why|
// set otherwise.
std::string readRootAuthorityFile(const std::string& path, std::string* why)
{
    const size_t slash = path.rfind('/');
    if (path.empty() || path.front() != '/' || slash + 1 == path.size() || hasParentStep(path))
    {
        *why = "not an absolute path of a file";
        return std::string();
    }
    const std::string folder = slash == 0 ? std::string("/") : path.substr(0, slash);
    ScopedFd folder_fd(::open(folder.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
    struct stat info;
    if (!folder_fd.isValid() || ::fstat(folder_fd.get(), &info) != 0)
    {
        *why = "its folder cannot be opened";
        return std::string();
    }
    if (info.st_uid != 0 || ((info.st_mode & (S_IWGRP | S_IWOTH)) && !(info.st_mode & S_ISVTX)))
    {
        *why = "its folder is not one that only root may change";
        return std::string();
    }
    ScopedFd fd(::openat(folder_fd.get(), path.c_str() + slash + 1,
                         O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
    if (!fd.isValid())
    {
        *why = errno == ELOOP ? "it is a link" : "it cannot be opened";
        return std::string();
    }
    if (::fstat(fd.get(), &info) != 0 || !S_ISREG(info.st_mode) || info.st_uid != 0 ||
        info.st_nlink != 1 || info.st_size <= 0 ||
        static_cast<uint64_t>(info.st_size) > kMaxAuthorityFileSize)
    {
        *why = "it is not a regular file of root's with one name and at most 64 KiB";
        return std::string();
    }
    std::string cookie = readAll(fd.get(), kMaxAuthorityFileSize);
    if (cookie.empty())
        *why = "it cannot be read";
    return cookie;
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

// A copy of |cookie| that |uid| may read; empty (logged) on failure.
std::string copyAuthorityFor(const std::string& cookie, uid_t uid, std::string_view display,
                             const std::filesystem::path& folder)
{
    if (!ensureCopyFolder(folder))
        return std::string();

    std::string path = (folder / copyName(uid, display)).string();
    const std::string temp_path = path + std::string(kTempInfix) + std::to_string(::getpid());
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
        PLOG(WARNING) << "Unable to copy the X authority for " << display << " to " << path;
        ::unlink(temp_path.c_str());
        return std::string();
    }
    return path;
}

// The authority file of the session's own X server as the session's user can use it; empty
// (logged, unless we are not root and so copy nothing) when there is none we may hand on.
std::string serverAuthorityFor(const LoginSession& session, const std::string& display,
                               const std::filesystem::path& private_folder)
{
    auto unset = [&session](const std::string& why) {
        LOG(WARNING) << "XAUTHORITY of session " << session.id << " left unset: " << why;
        return std::string();
    };
    // A server started without -auth asks no cookie of its clients: nothing is missing then.
    auto none_needed = [&session](const std::string& display) {
        LOG(INFO) << "XAUTHORITY of session " << session.id << " left unset: no X server of root "
                  << "or of the user, started with -auth, serves " << display;
        return std::string();
    };
    // Only the session layer (logind, as the display manager told it, or the session table)
    // says which display is the session's. One that only the user's processes name may be
    // another user's desktop.
    if (session.display.empty())
        return unset("its display " + display + " is named only by the user's own processes");

    uid_t server_uid = 0;
    const std::string source = xServerAuthorityFile(display, session.uid, &server_uid);
    if (source.empty())
        return none_needed(display);
    struct stat info;
    if (::stat(source.c_str(), &info) == 0 && S_ISREG(info.st_mode) && info.st_uid == session.uid)
        return source;
    if (server_uid != 0)
        return unset("the user's X server names " + source + ", which is not the user's");
    if (::geteuid() != 0 || private_folder.empty())
        return std::string();

    std::string why;
    const std::string cookie = readRootAuthorityFile(source, &why);
    if (cookie.empty())
        return unset("the authority file " + source + " of the X server of " + display + ": " +
                     why);
    return copyAuthorityFor(cookie, session.uid, localDisplay(display), private_folder);
}

// Whether |name| is a copy still being written by a live process ("<copy>.tmp<pid>").
bool isTempOfLiveWriter(std::string_view name)
{
    const size_t infix = name.rfind(kTempInfix);
    if (infix == std::string_view::npos)
        return false;
    const std::string_view digits = name.substr(infix + kTempInfix.size());
    pid_t pid = 0;
    auto [end, error] = std::from_chars(digits.data(), digits.data() + digits.size(), pid);
    return error == std::errc() && end == digits.data() + digits.size() && pid > 0 &&
           (::kill(pid, 0) == 0 || errno == EPERM);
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
    add("WAYLAND_DISPLAY", wayland_display);
    add("XDG_CURRENT_DESKTOP", current_desktop);
    if (wayland)
        add("XDG_SESSION_TYPE", kLogindWayland);
    return result;
}

std::filesystem::path xauthorityCopyFolder()
{
    const char* root = std::getenv("ORVINTA_ROOT");
    return std::filesystem::path(root ? root : "").concat(kCopyFolder);
}

void removeUnusedXauthorityCopies(const std::filesystem::path& folder)
{
    ScopedFd folder_fd(::open(folder.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!folder_fd.isValid())
        return;
    struct stat info;
    if (::fstat(folder_fd.get(), &info) != 0 || info.st_uid != ::geteuid() ||
        (info.st_mode & (S_IWGRP | S_IWOTH)))
    {
        LOG(WARNING) << "X authority copies not cleared: " << folder.string()
                     << " is not a folder that only this user may write";
        return;
    }
    // A copy written after the sessions were listed may be one of a session they miss. File
    // times come from the coarse clock, so the same clock tells what was written after; where a
    // file system gives a file a finer time, one written just before may seem written after, and
    // it is kept until the next clean-up.
    timespec listed{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &listed);
    std::vector<LoginSession> sessions;
    if (!enumerateLoginSessions(&sessions))
    {
        PLOG(WARNING) << "X authority copies not cleared: the sessions cannot be listed";
        return;
    }
    std::set<std::string> in_use;
    for (const LoginSession& session : sessions)
    {
        const std::string display = localDisplay(session.display);
        if (session.uid != static_cast<uid_t>(-1) && !display.empty())
            in_use.insert(copyName(session.uid, display));
    }

    const int listing_fd = ::fcntl(folder_fd.get(), F_DUPFD_CLOEXEC, 0);
    DIR* listing = listing_fd >= 0 ? ::fdopendir(listing_fd) : nullptr;
    if (!listing)
    {
        if (listing_fd >= 0)
            ::close(listing_fd);
        return;
    }
    auto writtenSinceListed = [&](const std::string& name) {
        struct stat file;
        return ::fstatat(folder_fd.get(), name.c_str(), &file, AT_SYMLINK_NOFOLLOW) == 0 &&
               (file.st_mtim.tv_sec > listed.tv_sec ||
                (file.st_mtim.tv_sec == listed.tv_sec && file.st_mtim.tv_nsec > listed.tv_nsec));
    };
    while (dirent* entry = ::readdir(listing))
    {
        const std::string name = entry->d_name;
        if (name == "." || name == ".." || in_use.count(name) || isTempOfLiveWriter(name) ||
            writtenSinceListed(name))
        {
            continue;
        }
        if (::unlinkat(folder_fd.get(), name.c_str(), 0) == 0)
            LOG(INFO) << "Removed the X authority copy " << name << ": no session uses it";
    }
    ::closedir(listing);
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
    // The command line is only a claim, and the largest part of what a process shows: it is read
    // only of the processes that run an X server program as root (or, rootless, as the user), not
    // of a set-user-id program whose caller wrote its arguments, root's first, within
    // kMaxScannedBytes in all.
    struct Server
    {
        ScopedFd proc;
        uid_t uid;
    };
    std::vector<Server> servers;
    for (pid_t pid : processIds())
    {
        // Every answer below is about this one process, even if another takes its number.
        const std::string proc_path = "/proc/" + std::to_string(pid);
        ScopedFd proc(::open(proc_path.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!proc.isValid())
            continue;
        uid_t real = 0;
        uid_t effective = 0;
        if (!runsXServer(proc.get()) || !processUids(proc.get(), &real, &effective) ||
            real != effective || (real != 0 && real != user))
        {
            continue;
        }
        servers.push_back(Server{std::move(proc), real});
    }
    std::stable_partition(servers.begin(), servers.end(),
                          [](const Server& server) { return server.uid == 0; });

    size_t budget = kMaxScannedBytes;
    for (const Server& server : servers)
    {
        if (budget == 0)
            break;
        std::string cmdline;
        ScopedFd fd(::openat(server.proc.get(), "cmdline", O_RDONLY | O_CLOEXEC | O_NONBLOCK));
        const size_t limit = std::min(kMaxProcFileSize, budget);
        if (!fd.isValid() || !readDescriptor(fd.get(), &cmdline, limit))
            continue;
        budget -= std::min(budget, cmdline.size());
        if (cmdline.size() > limit)
            continue;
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
        *server_uid = server.uid;
        return std::string(authority);
    }
    *server_uid = user;
    return std::string();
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
        isSocketBelow(result.runtime_dir, "bus"))
        result.bus_address = "unix:path=" + result.runtime_dir + "/bus";

    result.pulse_server = firstValue(environs, "PULSE_SERVER");
    if (result.pulse_server.empty() && !result.runtime_dir.empty() &&
        isSocketBelow(result.runtime_dir, "pulse/native"))
    {
        result.pulse_server = "unix:" + result.runtime_dir + "/pulse/native";
    }

    result.current_desktop = firstValue(environs, "XDG_CURRENT_DESKTOP");

    if (result.wayland)
    {
        result.wayland_display = firstValue(environs, "WAYLAND_DISPLAY");
        if (result.wayland_display.empty() && !result.runtime_dir.empty() &&
            isSocketBelow(result.runtime_dir, kDefaultWaylandDisplay))
        {
            result.wayland_display = kDefaultWaylandDisplay;
        }
    }
    return result;
}

} // namespace base::win
