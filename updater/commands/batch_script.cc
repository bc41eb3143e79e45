/*
 * Writes batch scripts into a folder of the updater's own and has a separate updater process
 * interpret them. A caller takes a path from scriptPath(), fills it with writeScriptFile() and
 * passes it to runScript(), which starts interpreterProgram() in script mode; runScriptMain() is
 * the other end of that call. When a folder is to be kept aside, runScriptMain() renames it before
 * the script, and restoreUnlessWorking() decides afterwards which of the two copies stays.
 */
#include "updater/commands/batch_script.h"

#include "base/win/service_manager_win.h"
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

// Guards g_program, which stays empty until setInterpreterProgram() names a program.
std::mutex g_program_lock;
std::string g_program;

bool makeFolder(const std::string& path, mode_t mode)
{
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST)
        return false;
    struct stat info
    {};
    // lstat() does not follow a symbolic link, so a link to a folder fails the S_ISDIR test. An
    // existing folder is accepted if the running user owns it.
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
    // The error is not examined, since makeFolder() fails in turn when the parent is missing.
    std::filesystem::create_directories(std::filesystem::path(folder).parent_path(), error);
    // mkdir() leaves the mode of an existing folder alone and applies the umask to a new one, so
    // the mode is set explicitly, after the ownership check has passed.
    if (!makeFolder(folder, kScriptsFolderMode) || ::chmod(folder.c_str(), kScriptsFolderMode) != 0)
    {
        util::Logger::log("The scripts folder is not safe to use: " + folder);
        return std::string();
    }
    return folder + "/" + name;
}

bool writeScriptFile(const std::string& path, std::string_view text)
{
    // An empty path is how scriptPath() reports failure, so its answer can be passed on unchecked.
    if (path.empty())
        return false;
    ::unlink(path.c_str());
    // O_EXCL makes the call fail if something has reappeared at the path since the unlink above.
    const int fd =
        ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kScriptFileMode);
    if (fd < 0)
        return false;
    size_t written = 0;
    // write() may take less than it is given: if 6 of 10 bytes go through, the next round starts
    // at offset 6 with 4 left. An interrupted call is repeated; any other failure removes the
    // file, so that no truncated script remains to be run.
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

void runScript(const std::string& path, const std::vector<std::string>& arguments,
               const std::string& keep_aside)
{
    // The order has to match what runScriptMain() unpacks: the switch pair first, then the script,
    // then the script's own arguments.
    std::vector<std::string> argv{kRunScriptSwitch};
    if (!keep_aside.empty())
        argv.insert(argv.end(), {kKeepAsideSwitch, keep_aside});
    argv.push_back(path);
    argv.insert(argv.end(), arguments.begin(), arguments.end());
    util::executeCommand(interpreterProgram(), false, argv);
}

std::string interpreterProgram()
{
    {
        // The inner block releases the lock before the file system is read.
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

namespace {

// True when the updater program at |path| starts and answers its help.
bool updaterWorks(const std::string& path)
{
    struct stat info
    {};
    if (::stat(path.c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return false;
    const std::string result = util::executeCommand(path, true, {"--help"});
    // This compares the whole text that executeCommand() answers, so a change of its wording would
    // make a working updater look broken.
    return result == "Command executed with exit code: 0";
}

// After a self-update script: when the service folder holds no working updater, the folder set
// aside before is put back and the service registered and started again from it.
void restoreUnlessWorking(const std::string& folder, const std::string& aside)
{
    std::error_code error;
    if (updaterWorks(folder + "/updater"))
    {
        std::filesystem::remove_all(aside, error);
        return;
    }
    // Nothing was set aside, so there is nothing to go back to and the folder stays as the script
    // left it.
    if (!std::filesystem::exists(aside, error))
        return;
    util::Logger::createLogFile();
    util::Logger::log("ERROR | The new updater does not work; the previous one is put back");
    std::cout << "The previous updater service is put back." << std::endl;
    // rename() cannot replace a folder that has contents, so the failed one is removed first.
    std::filesystem::remove_all(folder, error);
    std::filesystem::rename(aside, folder, error);
    const std::string updater = folder + "/updater";
    util::executeCommand(updater, false, {"service", "uninstall"});
    util::executeCommand(updater, false, {"service", "install"});
    base::win::ServiceManagerWin::startService(kUpdaterServiceName, {});
}

} // namespace

int runScriptMain(const std::vector<std::string>& arguments)
{
    std::vector<std::string> rest = arguments;
    std::string keep_aside;
    if (rest.size() >= 2 && rest.front() == kKeepAsideSwitch)
    {
        keep_aside = rest[1];
        rest.erase(rest.begin(), rest.begin() + 2);
    }
    if (rest.empty())
    {
        std::cerr << "No script given" << std::endl;
        return 1;
    }
    const std::string aside = keep_aside + ".previous";
    if (!keep_aside.empty())
    {
        // The old folder is kept whole; the script then starts from an empty one.
        std::error_code error;
        // A copy left from an earlier run would block the rename for the same reason.
        std::filesystem::remove_all(aside, error);
        std::filesystem::rename(keep_aside, aside, error);
    }
    BatchInterpreter interpreter(
        std::cout, [](std::chrono::milliseconds pause) { std::this_thread::sleep_for(pause); });
    const std::vector<std::string> script_arguments(rest.begin() + 1, rest.end());
    const int result = interpreter.run(rest.front(), script_arguments);
    // The script's result plays no part here; what counts is whether the updater in the folder
    // starts.
    if (!keep_aside.empty())
        restoreUnlessWorking(keep_aside, aside);
    return result < 0 ? 1 : 0;
}

} // namespace updater::commands
