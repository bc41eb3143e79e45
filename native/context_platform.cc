#include "native/context_platform.h"

#include "base/process.h"
#include "base/win/access_token_win.h"
#include "base/win/login_session_win.h"
#include "base/win/user_process_win.h"
#include "native/path.h"

#include <dirent.h>
#include <errno.h>
#include <signal.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <charconv>
#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <set>
#include <sstream>
#include <thread>

namespace native {

namespace {

// The search path of a program started in a user's session.
constexpr char kUserPath[] = "/usr/local/bin:/usr/bin:/bin";
// Killing a tree stops its members first and looks again for children they forked meanwhile,
// this many times at most.
constexpr int kMaxKillRounds = 8;
constexpr std::string_view kWindowsProgramSuffix = ".exe";

// "0x" and lower-case hexadecimal digits.
std::string hexText(unsigned long long value)
{
    char text[32];
    std::snprintf(text, sizeof(text), "0x%llx", value);
    return text;
}

std::string handleText(base::win::HANDLE handle)
{
    return handle == base::win::kInvalidHandle ? "null"
                                               : hexText(static_cast<unsigned long long>(handle));
}

std::string handleText(const void* pointer)
{
    return pointer ? hexText(reinterpret_cast<uintptr_t>(pointer)) : "null";
}

// The value of PATH in |block|, or in our own environment without a block; the user's search
// path when there is none.
std::string searchPath(const EnvironmentBlock* block)
{
    constexpr std::string_view kPathEntry = "PATH=";
    if (block)
    {
        for (const std::string& entry : block->entries)
        {
            if (entry.starts_with(kPathEntry))
                return entry.substr(kPathEntry.size());
        }
        return kUserPath;
    }
    const char* path = getenv("PATH");
    return path ? path : kUserPath;
}

// The file to execute for |command|: a command with a separator names its file (made absolute,
// since the program starts in another folder); a bare name is looked up in |path|.
std::string resolveProgram(const std::string& command, const std::string& path)
{
    if (command.find(Path::kSeparator) != std::string::npos)
        return Path(command).fullPath();
    return base::Process::findProgram(command, path).value_or(command);
}

void startInCallerSession(const std::string& command, const std::vector<std::string>& argv,
                          const std::string& folder)
{
    base::ProcessOptions options;
    options.program = resolveProgram(command, searchPath(nullptr));
    options.argv = argv;
    options.working_folder = folder;
    options.input = base::ProcessStream::INHERIT;
    if (std::unique_ptr<base::Process> process = base::Process::start(options))
        process->detach();
}

void runInUserSession(std::optional<uint32_t> session_id, const std::string& command,
                      const std::vector<std::string>& argv, const std::string& folder,
                      const OutputCallback& output)
{
    // Texts are built only when someone reads them.
    auto say = [&output](auto&& make) {
        if (output)
            output(make());
    };

    say([] { return std::string("Creating process as user..."); });
    const uint32_t session = session_id ? *session_id : base::win::activeConsoleSessionId();
    say([&] { return "Active console session ID: " + std::to_string(session); });
    // The session functions are part of this program; finding them cannot fail.
    say([] { return std::string("Loaded WtsApi32.dll"); });
    say([] { return std::string("Found WTSQueryUserToken function"); });

    base::win::ScopedHandle user_token;
    if (!base::win::wtsQueryUserToken(session, &user_token))
    {
        const int error = errno;
        say([&] { return "Failed! Error code: " + std::to_string(error); });
        say([&] { return "WTSQueryUserToken failed! Last error: " + std::to_string(error); });
        return;
    }
    say([&] { return "Success! Token handle: " + handleText(user_token.get()); });

    base::win::ScopedHandle token;
    if (!base::win::duplicateTokenEx(user_token, base::win::TOKEN_ALL_ACCESS,
                                     base::win::SecurityImpersonation, base::win::TokenPrimary,
                                     &token))
    {
        const int error = errno;
        say([&] { return "DuplicateTokenEx failed! Last error: " + std::to_string(error); });
        return;
    }
    say([&] { return "Token duplicated successfully: " + handleText(token.get()); });

    say([] { return std::string("Loaded userenv.dll"); });
    say([] { return std::string("Found CreateEnvironmentBlock function"); });
    EnvironmentBlock* block = new EnvironmentBlock;
    if (base::win::createEnvironmentBlock(token, block))
    {
        say([&] {
            return "CreateEnvironmentBlock success! Environment block: " + handleText(block);
        });
    }
    else
    {
        const int error = errno;
        delete block;
        block = nullptr;
        say([&] { return "CreateEnvironmentBlock failed! Error code: " + std::to_string(error); });
    }

    const std::string program = resolveProgram(command, searchPath(block));
    base::win::ProcessInformation process;
    if (base::win::createProcessAsUser(token, program, argv, block, folder,
                                       base::win::HIGH_PRIORITY_CLASS, &process))
    {
        say([&] {
            return "Process created successfully with PID: " + std::to_string(process.process_id);
        });
    }
    else
    {
        const int error = errno;
        say([&] { return "CreateProcessAsUserW failed! Last error: " + std::to_string(error); });
    }

    if (block)
        destroyEnvironmentBlock(block, output);
}

// The fields of /proc/<pid>/stat after the program name, which may itself hold blanks and
// parentheses.
bool readStatFields(pid_t pid, char* state, pid_t* parent)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(file, line))
        return false;
    const size_t name_end = line.rfind(')');
    if (name_end == std::string::npos)
        return false;
    std::istringstream fields(line.substr(name_end + 1));
    long ppid = 0;
    if (!(fields >> *state >> ppid))
        return false;
    *parent = static_cast<pid_t>(ppid);
    return true;
}

std::vector<pid_t> processIds()
{
    std::vector<pid_t> pids;
    DIR* proc = opendir("/proc");
    if (!proc)
        return pids;
    while (const dirent* entry = readdir(proc))
    {
        pid_t pid = 0;
        const char* end = entry->d_name + std::strlen(entry->d_name);
        const auto [last, error] = std::from_chars(entry->d_name, end, pid);
        if (error == std::errc() && last == end && pid > 0)
            pids.push_back(pid);
    }
    closedir(proc);
    return pids;
}

// The file name of the program |pid| runs; empty when it cannot be read (a kernel thread, or a
// process of another user when we are not allowed to look).
// The full path of the program file of |pid|; empty when it cannot be read.
std::string programPath(pid_t pid)
{
    char target[4096];
    const std::string link = "/proc/" + std::to_string(pid) + "/exe";
    const ssize_t length = readlink(link.c_str(), target, sizeof(target) - 1);
    if (length <= 0)
        return std::string();
    std::string_view path(target, static_cast<size_t>(length));
    constexpr std::string_view kDeleted = " (deleted)";
    if (path.ends_with(kDeleted))
        path.remove_suffix(kDeleted.size());
    return std::string(path);
}

std::string_view fileName(std::string_view path)
{
    const size_t slash = path.rfind('/');
    return slash == std::string_view::npos ? path : path.substr(slash + 1);
}

// |folder| as the kernel names program files (every link resolved), with a trailing separator;
// empty for an empty folder.
std::string programFolder(const std::string& folder)
{
    if (folder.empty())
        return std::string();
    std::error_code error;
    const std::filesystem::path canonical = std::filesystem::weakly_canonical(folder, error);
    std::string result =
        error ? std::filesystem::absolute(folder, error).string() : canonical.string();
    while (result.size() > 1 && result.back() == '/')
        result.pop_back();
    return result + "/";
}

} // namespace

// static
void ContextPlatform::sleep(int32_t seconds)
{
    if (seconds > 0)
        std::this_thread::sleep_for(std::chrono::seconds(seconds));
}

// static
bool ContextPlatform::isProcessAlive(int32_t pid)
{
    if (pid <= 0)
        return false;
    std::ifstream status("/proc/" + std::to_string(pid) + "/status");
    std::string line;
    bool running = false;
    bool process = false;
    while (std::getline(status, line))
    {
        if (line.starts_with("State:"))
        {
            const size_t letter = line.find_first_not_of(" \t", 6);
            running = letter != std::string::npos && line[letter] != 'Z' && line[letter] != 'X';
        }
        else if (line.starts_with("Tgid:"))
        {
            process = std::stol(line.substr(5)) == pid;
        }
    }
    return running && process;
}

// static
void ContextPlatform::runProcess(std::optional<uint32_t> session_id, const std::string& command,
                                 bool in_caller_session, const std::vector<std::string>& args,
                                 const OutputCallback& output)
{
    std::vector<std::string> argv;
    argv.reserve(args.size() + 1);
    argv.push_back(command);
    argv.insert(argv.end(), args.begin(), args.end());
    const std::string folder = Path(command).parent();

    if (in_caller_session)
        startInCallerSession(command, argv, folder);
    else
        runInUserSession(session_id, command, argv, folder, output);
}

// static
int ContextPlatform::killInstalledProcesses(std::string_view image_name, const std::string& folder,
                                            std::vector<ProcessElsewhere>* elsewhere)
{
    const std::string target = localProgramName(image_name);
    const std::string root = programFolder(folder);
    if (target.empty() || root.empty())
        return 0;
    const pid_t self = getpid();
    std::set<pid_t> seen_elsewhere;
    const auto matches = [&](pid_t pid) {
        if (pid == self)
            return false;
        const std::string path = programPath(pid);
        if (fileName(path) != target)
            return false;
        if (path.starts_with(root))
            return true;
        if (elsewhere && seen_elsewhere.insert(pid).second)
            elsewhere->push_back({static_cast<int32_t>(pid), path});
        return false;
    };

    // Members of the tree are stopped as they are found, so that none can fork a child that
    // escapes; once a look finds nobody new, all of them are killed.
    std::set<pid_t> doomed;
    for (int round = 0; round < kMaxKillRounds; ++round)
    {
        std::multimap<pid_t, pid_t> children;
        std::vector<pid_t> found;
        for (pid_t pid : processIds())
        {
            char state = 0;
            pid_t parent = 0;
            if (!readStatFields(pid, &state, &parent))
                continue;
            children.emplace(parent, pid);
            if (matches(pid))
                found.push_back(pid);
        }
        found.insert(found.end(), doomed.begin(), doomed.end());

        bool grew = false;
        while (!found.empty())
        {
            const pid_t pid = found.back();
            found.pop_back();
            auto [first, last] = children.equal_range(pid);
            for (auto child = first; child != last; ++child)
                found.push_back(child->second);
            if (pid == self || !doomed.insert(pid).second)
                continue;
            kill(pid, SIGSTOP);
            grew = true;
        }
        if (!grew)
            break;
    }

    int killed = 0;
    for (pid_t pid : doomed)
    {
        if (kill(pid, SIGKILL) == 0)
            ++killed;
    }
    return killed;
}

std::string localProgramName(std::string_view image_name)
{
    if (image_name.size() > kWindowsProgramSuffix.size())
    {
        const std::string_view suffix =
            image_name.substr(image_name.size() - kWindowsProgramSuffix.size());
        if (std::equal(
                suffix.begin(), suffix.end(), kWindowsProgramSuffix.begin(),
                [](char a, char b) { return std::tolower(static_cast<unsigned char>(a)) == b; }))
            image_name.remove_suffix(kWindowsProgramSuffix.size());
    }
    return std::string(image_name);
}

} // namespace native
