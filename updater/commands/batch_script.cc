#include "updater/commands/batch_script.h"

#include "native/known_folders.h"
#include "updater/commands/win/batch_interpreter.h"
#include "updater/util/execute_command.h"
#include "updater/util/logger.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <iostream>
#include <mutex>
#include <thread>

namespace updater::commands {

namespace {

constexpr mode_t kScriptsFolderMode = 0700;
constexpr mode_t kScriptFileMode = 0600;

std::mutex g_program_lock;
std::string g_program;

bool makeFolder(const std::string& path, mode_t mode)
{
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        return false;
    struct stat info
    {};
    if (::lstat(path.c_str(), &info) != 0 || !S_ISDIR(info.st_mode) || info.st_uid != ::geteuid())
        return false;
    return true;
}

} // namespace

std::string scriptsFolder()
{
    return native::programDataFolder() + "/Kestrava LLC/Services/Velmora Updater/scripts";
}

std::string scriptPath(const std::string& name)
{
    const std::string folder = scriptsFolder();
    std::error_code error;
    std::filesystem::create_directories(std::filesystem::path(folder).parent_path(), error);
    if (!makeFolder(folder, kScriptsFolderMode) || ::chmod(folder.c_str(), kScriptsFolderMode) != 0)
    {
        util::Logger::log("The scripts folder is not safe to use: " + folder);
        return std::string();
    }
    return folder + "/" + name;
}

bool writeScriptFile(const std::string& path, std::string_view text)
{
    if (path.empty())
        return false;
    ::unlink(path.c_str());
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kScriptFileMode);
    if (fd < 0)
        return false;
    size_t written = 0;
    while (written < text.size())
    {
        const ssize_t result = ::write(fd, text.data() + written, text.size() - written);
        if (result < 0 && errno == EINTR)
            continue;
        if (result <= 0)
        {
            ::close(fd);
            ::unlink(path.c_str());
            return false;
        }
        written += static_cast<size_t>(result);
    }
    return ::close(fd) == 0;
}

void runScript(const std::string& path, const std::vector<std::string>& arguments)
{
    std::vector<std::string> argv{kRunScriptSwitch, path};
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    util::executeCommand(interpreterProgram(), false, argv);
}

std::string interpreterProgram()
{
    {
        std::lock_guard<std::mutex> guard(g_program_lock);
        if (!g_program.empty())
            return g_program;
    }
    std::error_code error;
    const std::filesystem::path self = std::filesystem::read_symlink("/proc/self/exe", error);
    return (self.parent_path() / "updater").string();
}

void setInterpreterProgram(const std::string& path)
{
    std::lock_guard<std::mutex> guard(g_program_lock);
    g_program = path;
}

int runScriptMain(const std::vector<std::string>& arguments)
{
    if (arguments.empty())
    {
        std::cerr << "No script given" << std::endl;
        return 1;
    }
    BatchInterpreter interpreter(
        std::cout, [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); });
    const std::vector<std::string> script_arguments(arguments.begin() + 1, arguments.end());
    return interpreter.run(arguments.front(), script_arguments) < 0 ? 1 : 0;
}

} // namespace updater::commands
